#pragma once
// Buffered terminal sessions (`term_*`), each under a handle of its own (core/id_table.hpp): the
// output waits in the session's ring until the front end reads it.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/events.hpp"
#include "core/id_table.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/process.hpp"
#include "terminal/output_ring.hpp"
#include "terminal/pty_session.hpp"

namespace orbin::terminal {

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

struct TermSession {
  explicit TermSession(std::unique_ptr<PtySession> session) : pty(std::move(session)) {}

  std::uint32_t handle = 0;
  std::string shell_name;
  std::string program;  // the shell's path: its last component decides how to change folder
  std::string cwd;
  std::unique_ptr<PtySession> pty;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::atomic<bool> alive{true};
  std::mutex ring_mutex;
  OutputRing ring;
};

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
  // Runs `f(session)` under the table lock; "Terminal {handle} not found" for an unknown handle.
  template <class F>
  auto on_session(std::uint32_t handle, F f) -> std::invoke_result_t<F&, TermSession&>;

  const platform::Environment& app_env_;
  IdTable<std::unique_ptr<TermSession>> sessions_;
  // The receiving end of each session's channel, under the same handle; taken after the table
  // lock when both are held.
  std::mutex receivers_mutex_;
  std::map<std::uint32_t, std::shared_ptr<OutputChannel>> receivers_;
};

}  // namespace orbin::terminal
