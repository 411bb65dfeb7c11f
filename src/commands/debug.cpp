/*
 * Puts the debug-adapter store into the managed state and binds four commands to it, so that calls
 * naming an adapterId work on the same set of adapters.
 */
#include "commands/debug.hpp"

#include "sessions/debug_adapters.hpp"

namespace orbin {

void register_debug_commands(CommandRegistry& r) {
  using Store = sessions::DebugAdapterStore;
  r.manage<Store>();
  r.command(
      "debug_spawn_adapter",
      [](AppHandle& app, Store& store, std::string executable, std::optional<std::vector<std::string>> args,
         std::optional<std::string> cwd, sessions::EnvArgument env) {
        // The braces fill the spawn request by position: program, arguments, folder, environment.
        // An absent args or cwd stays an empty optional for the store to deal with.
        return store.spawn(app, {std::move(executable), std::move(args), std::move(cwd), std::move(env)});
      },
      app(), state<Store>(), arg<std::string>("executable"), arg<std::optional<std::vector<std::string>>>("args"),
      arg<std::optional<std::string>>("cwd"), arg<sessions::EnvArgument>("env"));
  r.command("debug_send", &Store::send, state<Store>(), arg<std::uint32_t>("adapterId"), arg<std::string>("data"));
  r.command("debug_kill", &Store::kill, state<Store>(), arg<std::uint32_t>("adapterId"));
  r.command(
      "debug_list_adapters", [](Store& store) -> Result<std::vector<std::uint32_t>> { return store.list(); },
      state<Store>());
}

}  // namespace orbin
