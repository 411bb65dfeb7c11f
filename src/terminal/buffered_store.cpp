// Buffered terminal sessions: the reader thread moves output into a bounded channel, and
// term_read empties it into the session's ring.
#include "terminal/buffered_store.hpp"

#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/folder.hpp"
#include "terminal/messages.hpp"
#include "terminal/shells.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace orbin::terminal {
namespace {

constexpr int kMaxReadErrors = 5;
constexpr const char* kTermProgramVersion = "0.1.0";

std::uint64_t now_ms() {
  auto since =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

std::string last_component(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The first entry named `wanted` or whose path holds it (both lower-cased in full Unicode);
// else the default entry; else the first.
const ShellInfo& choose_shell(const std::vector<ShellInfo>& shells, const std::optional<std::string>& wanted) {
  if (wanted) {
    const std::string needle = unicode::to_lower(*wanted);
    for (const auto& shell : shells)
      if (unicode::to_lower(shell.name) == needle || unicode::to_lower(shell.path).find(needle) != std::string::npos)
        return shell;
  }
  for (const auto& shell : shells)
    if (shell.is_default) return shell;
  return shells.front();
}

std::vector<std::string> shell_arguments(const std::string& program) {
  std::string name = last_component(program);
  if (name == "zsh" || name == "bash" || name == "sh" || name == "fish") return {"-l"};
  if (name == "powershell.exe" || name == "pwsh.exe") return {"-NoExit"};
  return {};
}

std::string working_folder_text(const platform::Environment& env, const std::optional<std::string>& cwd) {
  if (cwd) return *cwd;
  if (auto home = home_dir(env)) return *home;
  if (auto current = platform::current_folder_path()) return utf8::decode_lossy(*current);
  return ".";
}

// The line that changes the shell's folder, quoted for the shell that reads it: inside POSIX
// double quotes "$(...)" and backticks would run.
std::string change_folder_line(const std::string& program, const std::string& folder) {
  const std::string name = last_component(program);
  const auto replace_all = [](std::string text, std::string_view from, std::string_view to) {
    std::string out;
    for (char c : text) {
      if (std::string_view(&c, 1) == from)
        out += to;
      else
        out += c;
    }
    return out;
  };
  if (name == "cmd.exe") return fmt::format("cd /d \"{}\"\n", replace_all(folder, "\"", "\"\""));
  if (name == "pwsh.exe" || name == "powershell.exe" || name == "pwsh" || name == "powershell")
    return fmt::format("Set-Location -LiteralPath '{}'\n", replace_all(folder, "'", "''"));
  // fish's cd has no "--"; a leading "./" keeps a folder that starts with "-" from reading as an option.
  const std::string safe = folder.starts_with("-") ? "./" + folder : folder;
  if (name == "fish") return fmt::format("cd '{}'\n", replace_all(replace_all(safe, "\\", "\\\\"), "'", "\\'"));
  // History expansion acts on "!" even inside single quotes in csh and tcsh.
  if (name == "csh" || name == "tcsh")
    return fmt::format("cd '{}'\n", replace_all(replace_all(safe, "'", "'\\''"), "!", "\\!"));
  return fmt::format("cd -- '{}'\n", replace_all(folder, "'", "'\\''"));
}

// The sink of a session's reader: each read becomes a line in the channel; a failed read
// becomes an error line and is tried again a little later, at most kMaxReadErrors times in a row.
class ChannelOutput : public PtyOutputSink {
 public:
  explicit ChannelOutput(std::shared_ptr<OutputChannel> channel) : channel_(std::move(channel)) {}

  bool output(std::string text) override {
    errors_ = 0;
    return channel_->send(OutputLine{std::move(text), false, now_ms()});
  }
  AfterError read_failed(const std::string& cause) override {
    if (++errors_ > kMaxReadErrors) return AfterError::Stop;
    // A closed channel is seen by the next read's line.
    (void)channel_->send(OutputLine{fmt::format("\n[Terminal read error: {}]\n", cause), true, now_ms()});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return AfterError::ReadAgain;
  }
  // The end marker; a closed channel takes nothing more anyway.
  void ended() override { (void)channel_->send(std::nullopt); }

 private:
  std::shared_ptr<OutputChannel> channel_;
  int errors_ = 0;
};

Result<Unit> queue_input(TermSession& session, std::string_view data) {
  if (auto queued = session.pty->write(data); !queued) {
    if (queued.error().full) return fail(messages::input_full(session.handle));
    return fail(fmt::format("Failed to write: {}", queued.error().cause));
  }
  return Unit{};
}

}  // namespace

void to_json(Json& out, const TermReadResult& result) {
  out = Json{
      {"lines", result.lines}, {"dropped", result.dropped}, {"total", result.total}, {"is_alive", result.is_alive}};
}

void to_json(Json& out, const TermInfo& info) {
  out = Json{{"handle", info.handle},     {"shell", info.shell},
             {"cwd", info.cwd},           {"pid", info.pid},
             {"cols", info.cols},         {"rows", info.rows},
             {"is_alive", info.is_alive}, {"output_lines_total", info.output_lines_total}};
}

// ---- the store ---------------------------------------------------------------------------------

template <class F>
auto BufferedTerminalStore::on_session(std::uint32_t handle, F f) -> std::invoke_result_t<F&, TermSession&> {
  auto answer = sessions_.with(handle, [&](std::unique_ptr<TermSession>& session) { return f(*session); });
  if (!answer) return fail(messages::not_found(handle));
  return std::move(*answer);
}

Result<std::uint32_t> BufferedTerminalStore::spawn(EventSink& events, TermSpawnOptions options) {
  platform::PtySize size{options.rows.value_or(24), options.cols.value_or(80)};
  const auto shells = discover_shells(ShellContext{app_env_, login_shell()});
  const ShellInfo& shell = choose_shell(shells, options.shell);

  platform::SpawnSpec spec;
  spec.program = shell.path;
  spec.args = shell_arguments(shell.path);
  spec.base = &app_env_;
  add_terminal_variables(spec);
  spec.env.emplace_back("TERM_PROGRAM_VERSION", kTermProgramVersion);
  pass_variables(spec, app_env_,
                 {"PATH", "USERPROFILE", "USERNAME", "APPDATA", "LOCALAPPDATA", "HOMEDRIVE", "HOMEPATH", "COMSPEC",
                  "SystemRoot", "HOME", "TEMP", "TMP"});
  if (!env_value(app_env_, "LANG")) spec.env.emplace_back("LANG", "en_US.UTF-8");
  if (options.env)
    for (const auto& [name, value] : *options.env) spec.env.emplace_back(name, value);
  const std::string cwd = working_folder_text(app_env_, options.cwd);
  spec.cwd = cwd;

  auto pty = PtySession::start(size, std::move(spec));
  if (!pty) return fail(pty.error());
  const auto pid = static_cast<std::uint32_t>((*pty)->pid());
  auto channel = std::make_shared<OutputChannel>();
  auto handle = sessions_.add_made([&](std::uint32_t id) -> Result<std::unique_ptr<TermSession>> {
    if (auto reading = (*pty)->read_into(std::make_shared<ChannelOutput>(channel)); !reading)
      return fail(reading.error());
    auto session = std::make_unique<TermSession>(std::move(*pty));
    session->handle = id;
    session->shell_name = shell.name;
    session->program = shell.path;
    session->cwd = cwd;
    session->cols = size.cols;
    session->rows = size.rows;
    return session;
  });
  if (!handle) return fail(handle.error());
  {
    std::lock_guard lock(receivers_mutex_);
    receivers_.emplace(*handle, std::move(channel));
  }
  try {
    events.emit("term-started", Json{{"handle", *handle}, {"shell", shell.name}, {"pid", pid}, {"cwd", cwd}});
  } catch (const std::exception&) {
    // The session runs whether or not the announcement reached anyone.
  }
  return *handle;
}

Result<Unit> BufferedTerminalStore::write(std::uint32_t handle, const std::string& data) {
  return on_session(handle, [&](TermSession& session) { return queue_input(session, data); });
}

Result<Unit> BufferedTerminalStore::resize(std::uint32_t handle, std::uint16_t cols, std::uint16_t rows) {
  return on_session(handle, [&](TermSession& session) -> Result<Unit> {
    if (auto resized = session.pty->resize({rows, cols}); !resized)
      return fail(fmt::format("Failed to resize: {}", resized.error()));
    session.cols = cols;
    session.rows = rows;
    return Unit{};
  });
}

Result<TermReadResult> BufferedTerminalStore::read(std::uint32_t handle, std::uint64_t max_lines) {
  return on_session(handle, [&](TermSession& session) -> Result<TermReadResult> {
    {
      std::lock_guard receivers_lock(receivers_mutex_);
      auto receiver = receivers_.find(handle);
      if (receiver != receivers_.end()) {
        while (auto item = receiver->second->try_receive()) {
          if (!*item) {
            session.alive = false;
            break;
          }
          std::lock_guard ring_lock(session.ring_mutex);
          session.ring.push(std::move(**item));
        }
      }
    }
    std::lock_guard ring_lock(session.ring_mutex);
    TermReadResult result;
    result.lines = session.ring.take(max_lines);
    result.dropped = session.ring.take_dropped();
    result.total = session.ring.total();
    result.is_alive = session.alive;
    return result;
  });
}

Result<Unit> BufferedTerminalStore::kill(std::uint32_t handle) {
  {
    std::lock_guard lock(receivers_mutex_);
    auto receiver = receivers_.find(handle);
    if (receiver != receivers_.end()) {
      // Wakes a reader blocked on a full channel; its next send fails and it ends.
      receiver->second->close();
      receivers_.erase(receiver);
    }
  }
  std::unique_ptr<TermSession> session;
  if (!sessions_.remove(handle, [&](std::unique_ptr<TermSession>& entry) { session = std::move(entry); }))
    return fail(messages::not_found(handle));
  session->alive = false;
  // The whole tree, once the shell has had its grace after the hang-up; no lock is held then,
  // and the shell is an unreaped child, so its pid and session id still name it.
  if (auto hung_up = PtySession::end(std::move(session->pty), EndReach::Descendants); !hung_up)
    return fail(fmt::format("Failed to kill: {}", hung_up.error()));
  return Unit{};
}

Result<TermInfo> BufferedTerminalStore::info(std::uint32_t handle) {
  return on_session(handle, [&](TermSession& session) -> Result<TermInfo> {
    TermInfo info{handle,       session.shell_name, session.cwd,   static_cast<std::uint32_t>(session.pty->pid()),
                  session.cols, session.rows,       session.alive, 0};
    std::lock_guard ring_lock(session.ring_mutex);
    info.output_lines_total = session.ring.total();
    return info;
  });
}

std::vector<std::uint32_t> BufferedTerminalStore::list() { return sessions_.ids(); }

Result<bool> BufferedTerminalStore::is_alive(std::uint32_t handle) {
  return on_session(handle, [](TermSession& session) -> Result<bool> {
    if (!session.alive) return false;
    auto status = session.pty->child()->try_status();
    if (status && *status) {
      session.alive = false;
      return false;
    }
    return true;
  });
}

Result<Unit> BufferedTerminalStore::clear_buffer(std::uint32_t handle) {
  return on_session(handle, [](TermSession& session) -> Result<Unit> {
    std::lock_guard ring_lock(session.ring_mutex);
    session.ring = OutputRing();
    return Unit{};
  });
}

Result<Unit> BufferedTerminalStore::signal(std::uint32_t handle, std::int32_t signo) {
  return on_session(handle, [&](TermSession& session) -> Result<Unit> {
    // The foreground job, as the terminal's own Ctrl-C would reach it; the shell's group when
    // the terminal cannot tell.
    const pid_t group = session.pty->foreground_group();
    if (auto sent = platform::send_signal(group, signo, platform::SignalScope::Group); !sent)
      return fail(fmt::format("Failed to send signal {}: {}", signo, sent.error()));
    return Unit{};
  });
}

Result<Unit> BufferedTerminalStore::set_cwd(std::uint32_t handle, const std::string& cwd) {
  return on_session(handle, [&](TermSession& session) -> Result<Unit> {
    // A line break would end the command early and submit the rest as another one.
    if (cwd.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return fail("Failed to write: the folder holds a line break or NUL character");
    if (auto queued = queue_input(session, change_folder_line(session.program, cwd)); !queued) return queued;
    session.cwd = cwd;
    return Unit{};
  });
}

void BufferedTerminalStore::replace_receiver_for_tests(std::uint32_t handle, std::shared_ptr<OutputChannel> channel) {
  std::lock_guard lock(receivers_mutex_);
  auto it = receivers_.find(handle);
  if (it != receivers_.end()) it->second->close();
  receivers_[handle] = std::move(channel);
}

}  // namespace orbin::terminal
