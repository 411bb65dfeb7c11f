#pragma once
// Running task processes, each under an id of its own (core/id_table.hpp), streaming their
// output as "task-output" events and ending with one "task-exit".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "core/events.hpp"
#include "core/id_table.hpp"
#include "core/result.hpp"
#include "platform/process.hpp"
#include "sessions/spawn_options.hpp"

namespace orbin::sessions {

struct TaskSpawnRequest {
  std::string command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> cwd;
  EnvArgument env;
  bool shell = true;
};

// Shared with the tasks' stdout readers, which look their task up once their stream ends.
class TaskProcessStore : public std::enable_shared_from_this<TaskProcessStore> {
 public:
  TaskProcessStore() = default;

  Result<std::uint32_t> spawn(AppHandle& app, const TaskSpawnRequest& request);
  // Ends the task's whole process tree and forgets it.
  Result<void> kill(std::uint32_t id);
  std::vector<std::uint32_t> list();

 private:
  // Sent once the task's stdout has ended.
  void report_exit(const SourceEvents& events, std::uint32_t id);

  IdTable<std::shared_ptr<platform::Child>> tasks_;
};

// The shell form's command line for /bin/sh: `command` as written, then each argument,
// single-quoted when it holds anything but [A-Za-z0-9_@%+=:,./-], so that it stays one word
// and nothing in it is expanded or run.
std::string task_command_line(const std::string& command, const std::vector<std::string>& args);

}  // namespace orbin::sessions
