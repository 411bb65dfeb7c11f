#include "sessions/tasks.hpp"

#include <fmt/format.h>

#include "sessions/child_output.hpp"

namespace orbin::sessions {
namespace {

bool is_plain_shell_word(const std::string& arg) {
  for (unsigned char c : arg)
    if (!std::isalnum(c) && std::string_view("_@%+=:,./-").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  return true;
}

// Sends each piece of one of the task's streams as "task-output", counted against its budget.
std::function<void(std::string)> forward_stream(std::string_view stream, SourceEvents events, std::uint32_t id) {
  return [stream, events, id](std::string text) {
    std::size_t bytes = text.size();
    events.emit("task-output", Json{{"task_id", id}, {"data", std::move(text)}, {"stream", stream}}, bytes);
  };
}

}  // namespace

std::string task_command_line(const std::string& command, const std::vector<std::string>& args) {
  std::string line = command;
  for (const auto& arg : args) {
    line += ' ';
    if (is_plain_shell_word(arg)) {
      line += arg;
      continue;
    }
    line += '\'';
    for (char c : arg) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return line;
}

Result<std::uint32_t> TaskProcessStore::spawn(AppHandle& app, const TaskSpawnRequest& request) {
  platform::SpawnSpec spec;
  const std::vector<std::string> no_args;
  const auto& args = request.args ? *request.args : no_args;
  if (request.shell) {
    // /bin/sh is the one shell every system has; the user's $SHELL may not take POSIX syntax.
    spec.program = "/bin/sh";
    spec.args = {"-c", task_command_line(request.command, args)};
  } else {
    spec.program = request.command;
    spec.args = args;
  }
  spec.cwd = existing_folder(request.cwd);
  spec.env = env_entries(request.env);
  spec.stdin_mode = platform::Stdio::Null;
  // A session of its own: the task's whole tree can be ended, and it never reads the
  // editor's terminal or gets its Ctrl-C.
  spec.new_session = true;

  auto spawned = platform::spawn(spec);
  if (!spawned) return fail(fmt::format("Failed to spawn task '{}': {}", request.command, spawned.error()));

  std::uint32_t id = tasks_.add(spawned->child);
  auto self = shared_from_this();
  // Both streams share the task's budget: a task that outwrites the page is held back.
  SourceEvents events(app.events());
  auto started =
      start_output_readers(std::move(spawned->stdout_pipe), std::move(spawned->stderr_pipe),
                           ChildOutput{.on_stdout = forward_stream("stdout", events, id),
                                       .on_stdout_end = [self, events, id] { self->report_exit(events, id); },
                                       .on_stderr = forward_stream("stderr", events, id)});
  if (!started) {
    // Without its readers the task's output would fill its pipes and stall it.
    (void)kill(id);
    return fail(started.error());
  }
  return id;
}

void TaskProcessStore::report_exit(const SourceEvents& events, std::uint32_t id) {
  Json exit_code = nullptr;
  // Looked up under the table lock, waited for without it. Waiting never reaps, so a
  // task_kill waiting at the same time gets the status too.
  if (auto child = tasks_.find(id))
    if (auto status = (*child)->wait()) exit_code = status->code;
  events.emit("task-exit", Json{{"task_id", id}, {"exit_code", exit_code}});
}

Result<void> TaskProcessStore::kill(std::uint32_t id) {
  auto ended = tasks_.remove(id, [id](std::shared_ptr<platform::Child>& child) -> Result<void> {
    if (auto done = end_child(*child); !done) return fail(fmt::format("Failed to kill task {}: {}", id, done.error()));
    return {};
  });
  if (!ended) return fail(fmt::format("Task {} not found", id));
  return *ended;
}

std::vector<std::uint32_t> TaskProcessStore::list() { return tasks_.ids(); }

}  // namespace orbin::sessions
