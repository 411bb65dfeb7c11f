/*
 * Binds the `terminal_*` command names to one managed streaming terminal store. Spawning gets the
 * application's event channel, while the other commands address a session by its `terminalId` and
 * go straight to a store method.
 */
#include "commands/terminal.hpp"

#include "terminal/streaming_store.hpp"

namespace orbin {

void register_terminal_commands(CommandRegistry& registry) {
  using Store = terminal::StreamingTerminalStore;
  registry.manage<Store>();
  // The shell's argument list sits between shell and cwd, in the lambda, the braced list and the
  // bindings alike. All three are matched by position, so a new option has to be put at the same
  // place in each.
  registry.command(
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
  registry.command("terminal_write", &Store::write, state<Store>(), arg<std::uint32_t>("terminalId"),
                   arg<std::string>("data"));
  registry.command("terminal_resize", &Store::resize, state<Store>(), arg<std::uint32_t>("terminalId"),
                   arg<std::uint16_t>("cols"), arg<std::uint16_t>("rows"));
  registry.command("terminal_kill", &Store::kill, state<Store>(), arg<std::uint32_t>("terminalId"));
  registry.command("terminal_get_pid", &Store::pid, state<Store>(), arg<std::uint32_t>("terminalId"));
  // The count is 64 bits wide, unlike the 32-bit terminal id beside it.
  registry.command("terminal_acknowledge", &Store::acknowledge, state<Store>(), arg<std::uint32_t>("terminalId"),
                   arg<std::uint64_t>("chars"));
}

}  // namespace orbin
