#include "commands/terminal.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "commands/shells.hpp"
#include "core/os_error.hpp"
#include "text/utf8.hpp"

namespace orbin {
namespace {

constexpr std::size_t kReadSize = 8192;
// How long the end of the output may come before the shell's exit status is known: the two
// race, and the status was missing in two of three measured runs without a wait.
constexpr std::chrono::milliseconds kExitStatusGrace{100};

std::string not_found(std::uint32_t id) { return fmt::format("Terminal {} not found", id); }

bool takes_login_flag(const std::string& program) {
  auto slash = program.rfind('/');
  std::string_view name =
      slash == std::string::npos ? std::string_view(program) : std::string_view(program).substr(slash + 1);
  return name == "zsh" || name == "bash" || name == "sh" || name == "fish";
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void emit_quietly(EventSink& events, std::string_view name, const Json& payload) {
  try {
    events.emit(name, payload);
  } catch (const std::exception&) {
    // An event that cannot be delivered is dropped; the session goes on.
  }
}

}  // namespace

Result<std::uint32_t> TerminalStore::spawn(EventSink& events, TerminalSpawnOptions options) {
  platform::PtySize size{options.rows.value_or(24), options.cols.value_or(80)};
  auto pty = platform::Pty::open(size);
  if (!pty) return fail(fmt::format("Failed to open PTY: {}", pty.error()));

  platform::SpawnSpec spec;
  spec.program = options.shell ? *options.shell : default_shell(ShellContext{app_env_, login_shell()});
  if (options.args) {
    spec.args = *options.args;
  } else if (takes_login_flag(spec.program)) {
    spec.args = {"-l"};
  }
  spec.base = &app_env_;
  spec.env = {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"TERM_PROGRAM", "Orbin"}};
  auto home = env_value(app_env_, "HOME");
  if (home) spec.env.emplace_back("HOME", *home);
  if (auto profile = env_value(app_env_, "USERPROFILE")) {
    spec.env.emplace_back("USERPROFILE", *profile);
    if (!home) spec.env.emplace_back("HOME", *profile);
  }
  for (const char* name :
       {"USERNAME", "APPDATA", "LOCALAPPDATA", "HOMEDRIVE", "HOMEPATH", "COMSPEC", "SystemRoot", "PATH", "LANG"})
    if (auto value = env_value(app_env_, name)) spec.env.emplace_back(name, *value);
  if (options.env)
    for (const auto& [name, value] : *options.env) spec.env.emplace_back(name, value);
  if (options.cwd && !options.cwd->empty() && is_directory(*options.cwd)) {
    spec.cwd = *options.cwd;
  } else if (auto folder = home_dir(app_env_)) {
    spec.cwd = *folder;
  }
  const std::string program = spec.program;

  auto child = platform::spawn_on_pty(*pty, std::move(spec));
  if (!child) return fail(fmt::format("Failed to spawn shell '{}': {}", program, child.error()));
  auto writer = pty->writer();
  if (!writer) return fail(fmt::format("Failed to get PTY writer: {}", writer.error()));
  auto reader = pty->reader();
  if (!reader) return fail(fmt::format("Failed to get PTY reader: {}", reader.error()));

  std::uint32_t id;
  {
    std::lock_guard lock(counter_mutex_);
    id = next_id_++;
  }
  auto cancel = reader->canceller();
  {
    std::lock_guard lock(sessions_mutex_);
    sessions_.emplace(id, Session{std::move(*pty), std::move(*writer), *child, cancel});
  }
  try {
    std::thread(&TerminalStore::read_output, shared_from_this(), std::ref(events), std::move(*reader), *child, id)
        .detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(sessions_mutex_);
      sessions_.erase(id);
    }
    (void)(*child)->kill();
    return fail(fmt::format("Failed to spawn reader thread: {}", os_error_text(e.code())));
  }
  return id;
}

void TerminalStore::read_output(EventSink& events, platform::PtyReader reader, std::shared_ptr<platform::Child> child,
                                std::uint32_t id) {
  utf8::StreamDecoder decoder;
  std::vector<char> buffer(kReadSize);
  for (;;) {
    // Held-back bytes of a split character count towards the read that completes them, so
    // one event still covers at most kReadSize bytes of output.
    auto n = reader.read(buffer.data(), kReadSize - decoder.held_back());
    if (!n || *n == 0) break;
    std::string text = decoder.decode(std::string_view(buffer.data(), *n));
    if (!text.empty()) emit_quietly(events, "terminal-data", Json{{"terminal_id", id}, {"data", std::move(text)}});
  }
  std::string rest = decoder.finish();
  if (!rest.empty()) emit_quietly(events, "terminal-data", Json{{"terminal_id", id}, {"data", std::move(rest)}});

  (void)child->wait_for(kExitStatusGrace);
  int failed = 0;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) {
      auto status = it->second.child->try_status();
      if (status && *status && ((*status)->code != 0 || (*status)->signal != 0)) failed = 1;
      sessions_.erase(it);
    }
  }
  emit_quietly(events, "terminal-exit", Json{{"terminal_id", id}, {"exit_code", failed}});
}

Result<Unit> TerminalStore::write(std::uint32_t id, const std::string& data) {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return fail(not_found(id));
  // The writer is the master descriptor itself: there is nothing to flush.
  if (auto written = platform::write_all(it->second.writer.get(), data); !written)
    return fail(fmt::format("Failed to write to terminal {}: {}", id, written.error()));
  return Unit{};
}

Result<Unit> TerminalStore::resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return fail(not_found(id));
  if (auto resized = it->second.pty.resize({rows, cols}); !resized)
    return fail(fmt::format("Failed to resize terminal {}: {}", id, resized.error()));
  return Unit{};
}

Result<Unit> TerminalStore::kill(std::uint32_t id) {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return fail(not_found(id));
  Session session = std::move(it->second);
  sessions_.erase(it);
  auto killed = session.child->kill();
  // A background job that ignores hang-ups can hold the terminal open after the shell has
  // gone; the reader ends (and "terminal-exit" follows) all the same.
  session.cancel_reader->cancel();
  if (!killed) return fail(fmt::format("Failed to kill terminal {}: {}", id, killed.error()));
  return Unit{};
}

Result<std::uint32_t> TerminalStore::pid(std::uint32_t id) {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return fail(not_found(id));
  pid_t pid = it->second.child->pid();
  if (pid <= 0) return fail("Process ID not available");
  return static_cast<std::uint32_t>(pid);
}

void register_terminal_commands(CommandRegistry& registry) {
  using Store = TerminalStore;
  registry.plain(
      "terminal_spawn",
      [](AppHandle& app, Store& store, std::optional<std::string> shell, std::optional<std::vector<std::string>> args,
         std::optional<std::string> cwd, std::optional<std::map<std::string, std::string>> env,
         std::optional<std::uint16_t> cols, std::optional<std::uint16_t> rows) {
        return store.spawn(app.events(),
                           {std::move(shell), std::move(args), std::move(cwd), std::move(env), cols, rows});
      },
      app(), state<Store>(), arg<std::optional<std::string>>("shell"),
      arg<std::optional<std::vector<std::string>>>("args"), arg<std::optional<std::string>>("cwd"),
      arg<std::optional<std::map<std::string, std::string>>>("env"), arg<std::optional<std::uint16_t>>("cols"),
      arg<std::optional<std::uint16_t>>("rows"));
  registry.plain(
      "terminal_write", [](Store& store, std::uint32_t id, std::string data) { return store.write(id, data); },
      state<Store>(), arg<std::uint32_t>("terminalId"), arg<std::string>("data"));
  registry.plain(
      "terminal_resize",
      [](Store& store, std::uint32_t id, std::uint16_t cols, std::uint16_t rows) {
        return store.resize(id, cols, rows);
      },
      state<Store>(), arg<std::uint32_t>("terminalId"), arg<std::uint16_t>("cols"), arg<std::uint16_t>("rows"));
  registry.plain(
      "terminal_kill", [](Store& store, std::uint32_t id) { return store.kill(id); }, state<Store>(),
      arg<std::uint32_t>("terminalId"));
  registry.plain(
      "terminal_get_pid", [](Store& store, std::uint32_t id) { return store.pid(id); }, state<Store>(),
      arg<std::uint32_t>("terminalId"));
}

}  // namespace orbin
