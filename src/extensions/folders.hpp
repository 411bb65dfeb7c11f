#pragma once
// The per-user folders and resource locations of the extension platform, computed afresh at
// every call.
#include <filesystem>
#include <string>

#include "extensions/settings.hpp"

namespace orbin::extensions {

// The home folder joined with ".orbin"; "./.orbin" when there is no home folder.
std::filesystem::path orbin_data_dir(const ExtensionPlatformSettings& settings);
// The data folder's "extensions", created with its parents (a failure is ignored).
std::filesystem::path user_extensions_dir(const ExtensionPlatformSettings& settings);
// The data folder's "data/User/globalStorage", created with its parents (a failure is ignored).
std::filesystem::path global_storage_dir(const ExtensionPlatformSettings& settings);
// The resource "extensions" when it exists, else the development folder's "../extensions".
std::filesystem::path builtin_extensions_dir(const ExtensionPlatformSettings& settings);
// The resource "extension-host/server.cjs" when it exists, else the same under the
// development folder.
std::filesystem::path extension_host_script(const ExtensionPlatformSettings& settings);

// The home folder, or "." when it cannot be determined.
std::filesystem::path home_or_dot(const ExtensionPlatformSettings& settings);
// The working folder, or "." when it cannot be determined.
std::filesystem::path working_dir(const ExtensionPlatformSettings& settings);

// Whether something exists at `path`, links followed; an error counts as nothing.
bool path_exists(const std::filesystem::path& path);

// A path as JSON or environment text: every byte sequence that is not UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace orbin::extensions
