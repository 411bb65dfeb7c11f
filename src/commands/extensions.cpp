#include "commands/extensions.hpp"

#include "extensions/discovery.hpp"
#include "extensions/settings.hpp"

namespace orbin {

void register_extensions_commands(CommandRegistry& r) {
  r.async(
      "list_available_extensions",
      [](std::reference_wrapper<AppHandle> app) -> Result<std::vector<extensions::ExtensionManifest>> {
        const auto& settings = extensions::settings_of(app);
        return extensions::discover_extensions(settings, extensions::extension_search_paths(settings));
      },
      app());
}

}  // namespace orbin
