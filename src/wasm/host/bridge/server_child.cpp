#include "wasm/host/bridge/server_child.hpp"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "core/log.hpp"
#include "core/os_error.hpp"
#include "platform/folder.hpp"

namespace orbin::wasm::bridge {
namespace {

// SIGKILL ends a process almost at once; the wait only lets the handle reap it here rather
// than from a background thread.
constexpr std::chrono::milliseconds kReapWait{2000};

constexpr std::string_view kReaper = "orbin-server-reaper";

// The reaper beside the executable (or on the start-up PATH), looked for once.
const std::optional<std::string>& reaper_path() {
  static const std::optional<std::string> path = [] {
    auto found = platform::resolve_program(kReaper, std::nullopt, platform::Environment::startup());
    if (!found) {
      log::warn(log::kExtensionWasm, "[bridge] {} not found: servers are ended by their process group only", kReaper);
      return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(*found));
  }();
  return path;
}

}  // namespace

Result<std::unique_ptr<ServerChild>> ServerChild::start(const std::string& program, std::vector<std::string> args,
                                                        const platform::Environment& environment) {
  platform::SpawnSpec spec;
  spec.base = &environment;
  spec.stdin_mode = platform::Stdio::Pipe;
  spec.stdout_mode = platform::Stdio::Pipe;
  spec.stderr_mode = platform::Stdio::Null;
  std::unique_ptr<platform::ProcessCgroup> cgroup;
  if (const auto& reaper = reaper_path()) {
    // The reaper starts the program by its path, as the process layer would have found it.
    auto resolved = platform::resolve_program(program, std::nullopt, environment);
    if (!resolved) return fail(resolved.error());
    // A file that cannot be run fails here, as a direct start would, not later in the reaper.
    if (int error = platform::Folder::current().check_access(*resolved, X_OK)) return fail(os_error_text(error));
    spec.program = *reaper;
    cgroup = platform::ProcessCgroup::create("orbin-server");
    if (cgroup) spec.args = {"--cgroup", cgroup->path()};
    spec.args.push_back(std::move(*resolved));
    spec.args.insert(spec.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    spec.stderr_mode = platform::Stdio::Pipe;
  } else {
    spec.program = program;
    spec.args = std::move(args);
  }
  auto spawned = platform::spawn(spec);
  if (!spawned) return fail(spawned.error());
  ServerConnection connection(std::move(spawned->stdin_pipe), std::move(spawned->stdout_pipe));
  return std::unique_ptr<ServerChild>(new ServerChild(std::move(spawned->child), std::move(connection),
                                                      std::move(spawned->stderr_pipe), std::move(cgroup)));
}

ServerChild::~ServerChild() {
  if (lifeline_) {
    // The reaper sees its lifeline close, ends the server's whole tree and exits.
    lifeline_.reset();
    (void)child_->wait_for(kReapWait);
  }
  // Whatever outlived its watchers (a server that killed both) goes with the cgroup.
  cgroup_.reset();
  if (auto ended = child_->try_status(); ended && *ended) return;
  if (!child_->kill()) return;  // the handle still reaps it once it ends
  // A server slow to die is reaped by its handle later; its status is not wanted.
  (void)child_->wait_for(kReapWait);
}

}  // namespace orbin::wasm::bridge
