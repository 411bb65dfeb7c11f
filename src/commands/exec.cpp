#include "commands/exec.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/process.hpp"
#include "sessions/spawn_options.hpp"
#include "text/utf8.hpp"

namespace orbin {
namespace {

constexpr std::uint64_t kDefaultTimeoutMs = 30000;
// Processes the program started may hold its pipes open after it has ended; what they have
// not written by then is not waited for.
constexpr std::chrono::milliseconds kPipeGrace{2000};

std::string whole_text(std::string bytes, bool read_failed) {
  if (read_failed || !utf8::is_valid(bytes)) return {};
  return bytes;
}

Result<ExecResult> exec(std::string command, std::vector<std::string> args, std::optional<std::string> cwd,
                        sessions::EnvArgument env, std::optional<std::uint64_t> timeout_ms) {
  std::uint64_t ms = timeout_ms.value_or(kDefaultTimeoutMs);
  constexpr auto kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  auto limit = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, kMaxMs)));

  platform::SpawnSpec spec;
  spec.program = command;
  spec.args = std::move(args);
  spec.cwd = std::move(cwd);
  spec.env = sessions::env_entries(env);
  spec.stdin_mode = platform::Stdio::Inherit;
  // Its own session: the kill at the time limit reaches everything it started, and it cannot
  // take over the editor's terminal.
  spec.new_session = true;
  auto spawned = platform::spawn(spec);
  if (!spawned) return fail(fmt::format("Failed to spawn '{}': {}", command, spawned.error()));

  auto captured = platform::capture(*spawned, {.timeout = limit, .drain_after_exit = kPipeGrace});
  if (!captured) return fail(fmt::format("Process error: {}", captured.error()));
  ExecResult result;
  result.stdout_text = whole_text(std::move(captured->out), captured->out_read_failed);
  result.stderr_text = whole_text(std::move(captured->err), captured->err_read_failed);
  if (captured->status) result.exit_code = captured->status->code;
  result.timed_out = captured->timed_out;
  return result;
}

}  // namespace

void to_json(Json& out, const ExecResult& result) {
  out = Json{{"stdout", result.stdout_text},
             {"stderr", result.stderr_text},
             {"exit_code", json_or_null(result.exit_code)},
             {"timed_out", result.timed_out}};
}

void register_exec_commands(CommandRegistry& r) {
  r.command("exec", exec, arg<std::string>("command"), arg<std::vector<std::string>>("args"),
            arg<std::optional<std::string>>("cwd"), arg<sessions::EnvArgument>("env"),
            arg<std::optional<std::uint64_t>>("timeoutMs"));
}

}  // namespace orbin
