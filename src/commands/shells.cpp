/*
 * Offers the functions of the terminal module as commands, adding no logic beyond choosing their
 * context. Shell lookups ask for the current ShellContext on each call instead of keeping one from
 * registration.
 */
#include "commands/shells.hpp"

#include "terminal/shells.hpp"

namespace orbin {

void register_shells_commands(CommandRegistry& registry) {
  registry.command("term_get_shells", []() -> Result<std::vector<terminal::ShellInfo>> {
    return terminal::discover_shells(terminal::ShellContext::current());
  });
  registry.command("get_default_shell",
                   []() -> Result<std::string> { return terminal::default_shell(terminal::ShellContext::current()); });
  // Works from the startup environment, not from a ShellContext like the lookups around it.
  registry.command(
      "check_shell_exists",
      [](std::string path) -> Result<bool> { return terminal::shell_exists(path, platform::Environment::startup()); },
      arg<std::string>("path"));
  registry.command("get_available_shells", []() -> Result<std::vector<terminal::ShellInfo>> {
    return terminal::available_shells(terminal::ShellContext::current());
  });
  registry.command(
      "get_shell_integration_dir", [](AppHandle& app) { return terminal::shell_integration_dir(app); }, app());
  // Both folders come from the app handle, so the caller passes no arguments.
  registry.command(
      "setup_zsh_dotdir", [](AppHandle& app) { return terminal::setup_zsh_dotdir(app.data_dir(), app.resource_dir()); },
      app());
}

}  // namespace orbin
