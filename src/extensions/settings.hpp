#pragma once
// What the extension platform reads from the machine: its environment variables, the home
// folder, the resource folder beside the executable, the build-time development folder, the
// working folder and the bound on the host's first line. The program runs with the defaults;
// tests put their own record in the managed state.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/app_handle.hpp"
#include "platform/process.hpp"

namespace orbin::extensions {

struct ExtensionPlatformSettings {
  // The variables the platform reads and the host inherits.
  platform::Environment environment;
  // The user's profile folder; none when it cannot be determined.
  std::function<std::optional<std::filesystem::path>()> home;
  // The folder the application's resources ship in; none when it cannot be determined.
  std::optional<std::filesystem::path> resource_dir;
  // The resources of the source tree, used when none ship beside the executable.
  std::filesystem::path dev_fallback_dir;
  // The working folder; none: the process's own.
  std::optional<std::filesystem::path> working_dir;
  // How long a starting host may take to report its port.
  std::chrono::milliseconds port_wait{20000};

  // The running program's: the start-up environment, HOME or the password database, the
  // executable's folder and the source tree's resources.
  static ExtensionPlatformSettings defaults();
};

// The settings in the managed state, or the defaults when none were put there.
const ExtensionPlatformSettings& settings_of(const AppHandle& app);

}  // namespace orbin::extensions
