#include "commands/extension_platform.hpp"

#include "extensions/bootstrap.hpp"
#include "extensions/discovery.hpp"
#include "extensions/init_data.hpp"
#include "extensions/settings.hpp"
#include "wasm/runtime.hpp"

namespace orbin {

namespace {

using Supervisor = std::reference_wrapper<ExtensionPlatformSupervisor>;
using App = std::reference_wrapper<AppHandle>;
using Runtime = std::reference_wrapper<WasmExtensionRuntime>;

// The runtime parameter only makes the dispatcher insist on it; the loading thread holds the
// managed object itself, through the load it is handed.
Result<Json> bootstrap(App app, Supervisor supervisor, Runtime) {
  auto shared = app.get().state().try_get<WasmExtensionRuntime>();
  return extensions::bootstrap_platform(app, supervisor, [shared](const extensions::ExtensionManifest& manifest) {
    return shared->load_extension(manifest);
  });
}

Result<Json> status(App app, Supervisor supervisor) { return extensions::platform_status(app, supervisor); }

Result<Json> restart(App app, Supervisor supervisor) {
  if (auto port = supervisor.get().restart(app); !port) return fail(port.error());
  return extensions::platform_status(app, supervisor);
}

Result<Unit> stop(Supervisor supervisor) {
  supervisor.get().stop();
  return Unit{};
}

// The document as one JSON string: the front end parses it itself.
Result<std::string> init_data(App app) {
  const auto& settings = extensions::settings_of(app);
  auto manifests = extensions::discover_extensions(settings, extensions::extension_search_paths(settings));
  std::vector<std::string> passed_over;  // named by the bootstrap's warning
  return extensions::init_data_text(
      extensions::build_init_data(settings, extensions::host_extension_descriptions(settings, manifests, passed_over)));
}

}  // namespace

void register_extension_platform_commands(CommandRegistry& r) {
  r.manage<ExtensionPlatformSupervisor>();
  r.command("extension_platform_bootstrap", bootstrap, app(), state<ExtensionPlatformSupervisor>(),
            state<WasmExtensionRuntime>());
  r.command("extension_platform_status", status, app(), state<ExtensionPlatformSupervisor>());
  r.command("extension_platform_restart", restart, app(), state<ExtensionPlatformSupervisor>());
  r.command("extension_platform_stop", stop, state<ExtensionPlatformSupervisor>());
  r.command("extension_platform_init_data", init_data, app());
}

}  // namespace orbin
