/*
 * Binds spawning, killing and listing of task processes to one TaskProcessStore, which holds the
 * processes between calls.
 */
#include "commands/tasks.hpp"

#include "sessions/tasks.hpp"

namespace orbin {

void register_tasks_commands(CommandRegistry& r) {
  using Store = sessions::TaskProcessStore;
  // The registry owns the store; all three commands reach this same instance through
  // state<Store>(), so an id from one is valid in the others.
  r.manage<Store>();
  r.command(
      "task_spawn",
      [](AppHandle& app, Store& store, std::string command, std::optional<std::vector<std::string>> args,
         std::optional<std::string> cwd, sessions::EnvArgument env, std::optional<bool> shell) {
        // A missing `shell` counts as true, so a caller must pass false to turn it off.
        return store.spawn(app,
                           {std::move(command), std::move(args), std::move(cwd), std::move(env), shell.value_or(true)});
      },
      app(), state<Store>(), arg<std::string>("command"), arg<std::optional<std::vector<std::string>>>("args"),
      arg<std::optional<std::string>>("cwd"), arg<sessions::EnvArgument>("env"), arg<std::optional<bool>>("shell"));
  r.command("task_kill", &Store::kill, state<Store>(), arg<std::uint32_t>("taskId"));
  r.command(
      "task_list", [](Store& store) -> Result<std::vector<std::uint32_t>> { return store.list(); }, state<Store>());
}

}  // namespace orbin
