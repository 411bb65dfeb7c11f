#include "commands/shells.hpp"

#include "terminal/shells.hpp"

namespace orbin {

void register_shells_commands(CommandRegistry& registry) {
  registry.command("term_get_shells",
                   []() -> Result<std::vector<ShellInfo>> { return discover_shells(ShellContext::current()); });
  registry.command("get_default_shell", []() -> Result<std::string> { return default_shell(ShellContext::current()); });
  registry.command(
      "check_shell_exists",
      [](std::string path) -> Result<bool> { return shell_exists(path, platform::Environment::startup()); },
      arg<std::string>("path"));
  registry.command("get_available_shells",
                   []() -> Result<std::vector<ShellInfo>> { return available_shells(ShellContext::current()); });
  registry.command(
      "get_shell_integration_dir", [](AppHandle& app) { return shell_integration_dir(app); }, app());
  registry.command(
      "setup_zsh_dotdir", [](AppHandle& app) { return setup_zsh_dotdir(app.data_dir(), app.resource_dir()); }, app());
}

}  // namespace orbin
