#pragma once
// VSIX archives: installing one into the user extensions folder, uninstalling by id, and the
// list of what is installed there.
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "extensions/settings.hpp"

namespace orbin::extensions {

struct InstalledExtension {
  std::string id;
  std::string name;
  std::string version;
  std::string path;
};
ORBIN_JSON_OBJECT(InstalledExtension, id, name, version, path)

// The id with every character dropped that is not a Unicode letter or digit, "-", "." or "_".
// Refused with "invalid extension id: {id}" when that leaves nothing, ".", or anything holding
// "..", so the folder it names is always a child of the extensions folder.
Result<std::string> validate_extension_id(const std::string& id);

Result<InstalledExtension> install_extension(const ExtensionPlatformSettings& settings, const std::string& vsix_path);
Result<void> uninstall_extension(const ExtensionPlatformSettings& settings, const std::string& extension_id);
Result<std::vector<InstalledExtension>> list_installed_extensions(const ExtensionPlatformSettings& settings);

}  // namespace orbin::extensions
