/*
 * Binds installing, removing and listing extensions to the command table. Each handler fetches the
 * settings from the application when it is called, so nothing is held here between calls.
 */
#include "commands/extensions.hpp"

#include "extensions/discovery.hpp"
#include "extensions/settings.hpp"
#include "extensions/vsix.hpp"

namespace orbin {

void register_extensions_commands(CommandRegistry& r) {
  r.command(
      "install_extension",
      [](std::reference_wrapper<AppHandle> app, std::string vsix_path) {
        return extensions::install_extension(extensions::settings_of(app), vsix_path);
      },
      app(), arg<std::string>("vsixPath"));
  r.command(
      "uninstall_extension",
      [](std::reference_wrapper<AppHandle> app, std::string id) -> Result<Unit> {
        // Only the error is passed on; whatever a successful removal returns is dropped in favour
        // of Unit.
        if (auto done = extensions::uninstall_extension(extensions::settings_of(app), id); !done)
          return fail(done.error());
        return Unit{};
      },
      app(), arg<std::string>("extensionId"));
  r.command(
      "list_installed_extensions",
      [](std::reference_wrapper<AppHandle> app) {
        return extensions::list_installed_extensions(extensions::settings_of(app));
      },
      app());
  r.command(
      "list_available_extensions",
      [](std::reference_wrapper<AppHandle> app) -> Result<std::vector<extensions::ExtensionManifest>> {
        // Both steps use the same settings: they first yield the search paths, then guide the
        // discovery through them.
        const auto& settings = extensions::settings_of(app);
        return extensions::discover_extensions(settings, extensions::extension_search_paths(settings));
      },
      app());
}

}  // namespace orbin
