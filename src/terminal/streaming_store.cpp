#include "terminal/streaming_store.hpp"

#include <fmt/format.h>

#include <chrono>

#include "platform/folder.hpp"
#include "terminal/messages.hpp"
#include "terminal/shells.hpp"

namespace orbin::terminal {
namespace {

// How long the end of the output may come before the shell's exit status is known: the two
// race, and the status was missing in two of three measured runs without a wait.
constexpr std::chrono::milliseconds kExitStatusGrace{100};

bool takes_login_flag(const std::string& program) {
  auto slash = program.rfind('/');
  std::string_view name =
      slash == std::string::npos ? std::string_view(program) : std::string_view(program).substr(slash + 1);
  return name == "zsh" || name == "bash" || name == "sh" || name == "fish";
}

bool is_directory(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  auto status = platform::Folder::current().status(path, true);
  return status && status->is_folder();
}

template <class... Args>
void emit_quietly(const SourceEvents& events, std::string_view name, const Json& payload, Args... bytes) {
  try {
    events.emit(name, payload, bytes...);
  } catch (const std::exception&) {
    // An event that cannot be delivered is dropped; the session goes on.
  }
}

}  // namespace

class StreamingTerminalStore::EventOutput : public PtyOutputSink {
 public:
  EventOutput(std::shared_ptr<StreamingTerminalStore> store, SourceEvents events, std::shared_ptr<OutputFlow> flow,
              std::uint32_t id, std::shared_ptr<platform::Child> child)
      : store_(std::move(store)), events_(events), flow_(std::move(flow)), id_(id), child_(std::move(child)) {}

  // Waits while the session's budget is full, and while the page is too far behind in writing
  // what came: the pty then fills and the program blocks.
  bool output(std::string text) override {
    std::size_t bytes = text.size();
    const std::uint64_t chars = OutputFlow::page_length(text);
    // Built member by member: from an initializer list the library makes and copies a
    // temporary array per member, several allocations for every read.
    Json payload(Json::value_t::object);
    auto& members = payload.get_ref<Json::object_t&>();
    members.reserve(2);
    members.emplace_back("terminal_id", id_);
    members.emplace_back("data", std::move(text));
    emit_quietly(events_, "terminal-data", payload, bytes);
    flow_->sent(chars);
    return true;
  }
  AfterError read_failed(const std::string&) override { return AfterError::End; }
  void ended() override { store_->session_ended(events_, id_, child_); }

 private:
  std::shared_ptr<StreamingTerminalStore> store_;
  SourceEvents events_;
  std::shared_ptr<OutputFlow> flow_;
  std::uint32_t id_;
  std::shared_ptr<platform::Child> child_;
};

Result<std::uint32_t> StreamingTerminalStore::spawn(EventSink& events, TerminalSpawnOptions options) {
  platform::SpawnSpec spec;
  spec.program = options.shell ? *options.shell : default_shell(ShellContext{app_env_, login_shell()});
  if (options.args) {
    spec.args = *options.args;
  } else if (takes_login_flag(spec.program)) {
    spec.args = {"-l"};
  }
  spec.base = &app_env_;
  add_terminal_variables(spec);
  auto home = env_value(app_env_, "HOME");
  if (home) spec.env.emplace_back("HOME", *home);
  if (auto profile = env_value(app_env_, "USERPROFILE")) {
    spec.env.emplace_back("USERPROFILE", *profile);
    if (!home) spec.env.emplace_back("HOME", *profile);
  }
  pass_variables(
      spec, app_env_,
      {"USERNAME", "APPDATA", "LOCALAPPDATA", "HOMEDRIVE", "HOMEPATH", "COMSPEC", "SystemRoot", "PATH", "LANG"});
  if (options.env)
    for (const auto& [name, value] : *options.env) spec.env.emplace_back(name, value);
  if (options.cwd && !options.cwd->empty() && is_directory(*options.cwd)) {
    spec.cwd = *options.cwd;
  } else if (auto folder = home_dir(app_env_)) {
    spec.cwd = *folder;
  }

  auto session = PtySession::start({options.rows.value_or(24), options.cols.value_or(80)}, std::move(spec));
  if (!session) return fail(session.error());
  // The table holds the session before its reader starts, whose end takes it out again.
  const std::uint32_t id =
      sessions_.add(Session{std::move(*session), SourceEvents(events), std::make_shared<OutputFlow>()});
  auto reading = sessions_.with(id, [&](Session& started) {
    return started.pty->read_into(
        std::make_shared<EventOutput>(shared_from_this(), started.events, started.flow, id, started.pty->child()));
  });
  if (!reading || !*reading) {
    (void)sessions_.remove(id, [](Session&) {});
    return fail(reading ? reading->error() : messages::not_found(id));
  }
  return id;
}

template <class F>
auto StreamingTerminalStore::on_session(std::uint32_t id, F f) -> std::invoke_result_t<F&, Session&> {
  auto answer = sessions_.with(id, f);
  if (!answer) return fail(messages::not_found(id));
  return std::move(*answer);
}

void StreamingTerminalStore::session_ended(const SourceEvents& events, std::uint32_t id,
                                           const std::shared_ptr<platform::Child>& child) {
  // The status is only there for the grace's length; a session without it counts as a success.
  (void)child->wait_for(kExitStatusGrace);
  int failed = 0;
  (void)sessions_.remove(id, [&](Session&) {
    auto status = child->try_status();
    if (status && *status && ((*status)->code != 0 || (*status)->signal != 0)) failed = 1;
  });
  emit_quietly(events, "terminal-exit", Json{{"terminal_id", id}, {"exit_code", failed}});
}

Result<Unit> StreamingTerminalStore::write(std::uint32_t id, const std::string& data) {
  return on_session(id, [&](Session& session) -> Result<Unit> {
    if (auto queued = session.pty->write(data); !queued) {
      if (queued.error().full) return fail(messages::input_full(id));
      return fail(fmt::format("Failed to write to terminal {}: {}", id, queued.error().cause));
    }
    return Unit{};
  });
}

Result<Unit> StreamingTerminalStore::resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows) {
  return on_session(id, [&](Session& session) -> Result<Unit> {
    if (auto resized = session.pty->resize({rows, cols}); !resized)
      return fail(fmt::format("Failed to resize terminal {}: {}", id, resized.error()));
    return Unit{};
  });
}

Result<Unit> StreamingTerminalStore::kill(std::uint32_t id) {
  std::unique_ptr<PtySession> session;
  std::shared_ptr<OutputFlow> flow;
  if (!sessions_.remove(id, [&](Session& entry) {
        session = std::move(entry.pty);
        flow = std::move(entry.flow);
      }))
    return fail(messages::not_found(id));
  // What the shell writes while it ends is read, so a reader held back for the page never keeps
  // it from taking the hang-up.
  flow->release();
  // The grace passes outside the table lock, on a thread of the session's own; "terminal-exit"
  // follows once the reader has stopped.
  if (auto hung_up = PtySession::end(std::move(session), EndReach::Foreground); !hung_up)
    return fail(fmt::format("Failed to kill terminal {}: {}", id, hung_up.error()));
  return Unit{};
}

Result<Unit> StreamingTerminalStore::acknowledge(std::uint32_t id, std::uint64_t chars) {
  return on_session(id, [&](Session& session) -> Result<Unit> {
    session.flow->acknowledge(chars);
    return Unit{};
  });
}

Result<std::uint32_t> StreamingTerminalStore::pid(std::uint32_t id) {
  return on_session(id, [](Session& session) -> Result<std::uint32_t> {
    pid_t pid = session.pty->pid();
    if (pid <= 0) return fail("Process ID not available");
    return static_cast<std::uint32_t>(pid);
  });
}

}  // namespace orbin::terminal
