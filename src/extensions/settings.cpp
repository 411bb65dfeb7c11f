/*
 * Builds the default settings from the running process and chooses between them and a record in
 * the managed state.
 */
#include "extensions/settings.hpp"

#include <string>

#include "platform/dirs.hpp"

#ifndef ORBIN_DEV_FALLBACK_DIR
#error "ORBIN_DEV_FALLBACK_DIR names the source tree's resources folder"
#endif

namespace orbin::extensions {

ExtensionPlatformSettings ExtensionPlatformSettings::defaults() {
  ExtensionPlatformSettings s;
  s.environment = platform::Environment::startup();
  // Captures its own copy of the environment, so it must follow the assignment above and does not
  // depend on `s` afterwards.
  s.home = [env = s.environment]() {
    auto home = env.get("HOME");
    return dirs::home_dir_from_env(home ? std::string(*home).c_str() : nullptr);
  };
  s.resource_dir = dirs::executable_folder();
  s.dev_fallback_dir = ORBIN_DEV_FALLBACK_DIR;
  return s;
}

const ExtensionPlatformSettings& settings_of(const AppHandle& app) {
  if (auto managed = app.state().try_get<ExtensionPlatformSettings>()) {
    // Managed state lives until the process ends.
    return *managed;
  }
  // Built once, on the first call that finds no managed record, then shared by later ones.
  static const ExtensionPlatformSettings defaults = ExtensionPlatformSettings::defaults();
  return defaults;
}

}  // namespace orbin::extensions
