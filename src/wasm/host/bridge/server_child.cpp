#include "wasm/host/bridge/server_child.hpp"

#include <chrono>

namespace orbin::wasm::bridge {
namespace {

// SIGKILL ends a process almost at once; the wait only lets the handle reap it here rather
// than from a background thread.
constexpr std::chrono::milliseconds kReapWait{2000};

}  // namespace

Result<std::unique_ptr<ServerChild>> ServerChild::start(const std::string& program, std::vector<std::string> args,
                                                        const platform::Environment& environment) {
  platform::SpawnSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.base = &environment;
  spec.stdin_mode = platform::Stdio::Pipe;
  spec.stdout_mode = platform::Stdio::Pipe;
  spec.stderr_mode = platform::Stdio::Null;
  auto spawned = platform::spawn(spec);
  if (!spawned) return fail(spawned.error());
  ServerConnection connection(std::move(spawned->stdin_pipe), std::move(spawned->stdout_pipe));
  return std::unique_ptr<ServerChild>(new ServerChild(std::move(spawned->child), std::move(connection)));
}

ServerChild::~ServerChild() {
  if (!child_->kill()) return;  // the handle still reaps it once it ends
  // A server slow to die is reaped by its handle later; its status is not wanted.
  (void)child_->wait_for(kReapWait);
}

}  // namespace orbin::wasm::bridge
