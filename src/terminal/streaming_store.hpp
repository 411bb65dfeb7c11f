#pragma once
// Streaming terminal sessions (`terminal_*`), each under an id of its own (core/id_table.hpp).
// Each session's reader thread pushes the output as "terminal-data" events and ends it with one
// "terminal-exit"; once the page acknowledges what it has written (`acknowledge`), no more than
// about OutputFlow::kHighWatermark characters are on their way at once (terminal/output_flow.hpp).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/events.hpp"
#include "core/id_table.hpp"
#include "core/result.hpp"
#include "platform/process.hpp"
#include "terminal/output_flow.hpp"
#include "terminal/pty_session.hpp"

namespace orbin::terminal {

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
  // Ends the session as closing its terminal window does (PtySession::end): the jobs protected
  // from the hang-up go on.
  Result<Unit> kill(std::uint32_t id);
  // The page has written `chars` more characters of the session's output.
  Result<Unit> acknowledge(std::uint32_t id, std::uint64_t chars);
  Result<std::uint32_t> pid(std::uint32_t id);

 private:
  // The sink of a session's reader: its output as "terminal-data", its end as "terminal-exit".
  class EventOutput;
  // The end of a session's output: the exit status, the session gone from the table.
  void session_ended(const SourceEvents& events, std::uint32_t id, const std::shared_ptr<platform::Child>& child);

  struct Session {
    std::unique_ptr<PtySession> pty;
    SourceEvents events;               // shared with the session's reader
    std::shared_ptr<OutputFlow> flow;  // shared with the session's reader
  };

  // Runs `f(session)` under the table lock; "Terminal {id} not found" for an unknown id.
  template <class F>
  auto on_session(std::uint32_t id, F f) -> std::invoke_result_t<F&, Session&>;

  const platform::Environment& app_env_;
  IdTable<Session> sessions_;
};

}  // namespace orbin::terminal
