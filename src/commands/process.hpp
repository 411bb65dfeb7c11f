#pragma once
// Buffered terminal sessions, keyed by a handle from a process-wide counter that starts at 1;
// the module also holds the shell commands.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/process/term_session.hpp"
#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "core/registry.hpp"
#include "core/result.hpp"
#include "platform/process.hpp"
#include "terminal/shells.hpp"

namespace orbin {

struct TermSpawnOptions {
  std::optional<std::string> shell;
  std::optional<std::string> cwd;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
};

struct TermReadResult {
  std::vector<OutputLine> lines;
  std::uint64_t dropped = 0;
  std::uint64_t total = 0;
  bool is_alive = false;
};
void to_json(Json& out, const TermReadResult& result);

struct TermInfo {
  std::uint32_t handle = 0;
  std::string shell;
  std::string cwd;
  std::uint32_t pid = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool is_alive = false;
  std::uint64_t output_lines_total = 0;
};
void to_json(Json& out, const TermInfo& info);

class BufferedTerminalStore {
 public:
  // `app_env` is the application's environment, which the shells' environment is built from.
  explicit BufferedTerminalStore(const platform::Environment& app_env = platform::Environment::startup())
      : app_env_(app_env) {}

  Result<std::uint32_t> spawn(EventSink& events, TermSpawnOptions options);
  Result<Unit> write(std::uint32_t handle, const std::string& data);
  Result<Unit> resize(std::uint32_t handle, std::uint16_t cols, std::uint16_t rows);
  Result<TermReadResult> read(std::uint32_t handle, std::uint64_t max_lines);
  Result<Unit> kill(std::uint32_t handle);
  Result<TermInfo> info(std::uint32_t handle);
  std::vector<std::uint32_t> list();
  Result<bool> is_alive(std::uint32_t handle);
  Result<Unit> clear_buffer(std::uint32_t handle);
  Result<Unit> signal(std::uint32_t handle, std::int32_t signal);
  Result<Unit> set_cwd(std::uint32_t handle, const std::string& cwd);

  // Tests: puts `channel` in the place of the session's receiving end, to drive the ring with
  // exactly the items they choose.
  void replace_receiver_for_tests(std::uint32_t handle, std::shared_ptr<OutputChannel> channel);

 private:
  const platform::Environment& app_env_;
  std::mutex sessions_mutex_;
  std::map<std::uint32_t, std::unique_ptr<TermSession>> sessions_;
  std::mutex receivers_mutex_;
  std::map<std::uint32_t, std::shared_ptr<OutputChannel>> receivers_;
  std::atomic<std::uint32_t> next_handle_{1};
};

// A shell as the shell commands answer it.
void to_json(Json& out, const ShellInfo& shell);

// The module's commands: `exec`, the buffered terminal sessions and the shell commands.
void register_process_commands(CommandRegistry& registry);
// The buffered-terminal commands, registered with the module's others.
void register_term_commands(CommandRegistry& registry);

}  // namespace orbin
