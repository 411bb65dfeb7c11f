#pragma once
// Streaming terminal sessions (`terminal_*`), keyed by a 32-bit id from a counter that starts at
// 1. Each session's reader thread pushes the output as "terminal-data" events and ends it with
// one "terminal-exit".
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/events.hpp"
#include "core/registry.hpp"
#include "core/result.hpp"
#include "platform/process.hpp"
#include "terminal/pty_session.hpp"

namespace orbin {

struct TerminalSpawnOptions {
  std::optional<std::string> shell;
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> cwd;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
};

// Held by the state registry and by every session's reader thread.
class StreamingTerminalStore : public std::enable_shared_from_this<StreamingTerminalStore> {
 public:
  // `app_env` is the application's environment, which the shells' environment is built from.
  explicit StreamingTerminalStore(const platform::Environment& app_env = platform::Environment::startup())
      : app_env_(app_env) {}

  Result<std::uint32_t> spawn(EventSink& events, TerminalSpawnOptions options);
  Result<Unit> write(std::uint32_t id, const std::string& data);
  Result<Unit> resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows);
  Result<Unit> kill(std::uint32_t id);
  Result<std::uint32_t> pid(std::uint32_t id);

 private:
  // The sink of a session's reader: its output as "terminal-data", its end as "terminal-exit".
  class EventOutput;
  // The end of a session's output: the exit status, the session gone from the table.
  void session_ended(const SourceEvents& events, std::uint32_t id, const std::shared_ptr<platform::Child>& child);

  struct Session {
    std::unique_ptr<PtySession> pty;
    SourceEvents events;  // shared with the session's reader
  };

  const platform::Environment& app_env_;
  std::mutex sessions_mutex_;
  std::map<std::uint32_t, Session> sessions_;
  // Never held together with the table's mutex.
  std::mutex counter_mutex_;
  std::uint32_t next_id_ = 1;
};

void register_terminal_commands(CommandRegistry& registry);

}  // namespace orbin
