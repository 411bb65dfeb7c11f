/*
 * Turns the platform settings into concrete folders. Per-user folders hang off ".orbin" in the
 * home folder, while shipped items come from the resource folder if they exist there and otherwise
 * from the development folder. The two getters that go through `created` also make the folder they
 * return, so asking for such a path can write to disk.
 */
#include "extensions/folders.hpp"

#include "platform/folder.hpp"
#include "text/utf8.hpp"

namespace orbin::extensions {
namespace {

namespace fs = std::filesystem;

// Hands the path back whether or not the folder could be made, so later file access has to cope
// with a missing folder.
fs::path created(fs::path dir) {
  (void)platform::make_folders(dir.native());
  return dir;
}

// A resource path when the resource folder is known and something is there.
std::optional<fs::path> existing_resource(const ExtensionPlatformSettings& settings, const fs::path& relative) {
  if (!settings.resource_dir) return std::nullopt;
  fs::path p = *settings.resource_dir / relative;
  if (!path_exists(p)) return std::nullopt;
  return p;
}

}  // namespace

fs::path orbin_data_dir(const ExtensionPlatformSettings& settings) {
  // An unset lookup and one that finds no home both lead to ".", which depends on the process's
  // current folder.
  auto home = settings.home ? settings.home() : std::nullopt;
  return (home ? *home : fs::path(".")) / ".orbin";
}

fs::path user_extensions_dir(const ExtensionPlatformSettings& settings) {
  return created(orbin_data_dir(settings) / "extensions");
}

fs::path global_storage_dir(const ExtensionPlatformSettings& settings) {
  return created(orbin_data_dir(settings) / "data" / "User" / "globalStorage");
}

fs::path builtin_extensions_dir(const ExtensionPlatformSettings& settings) {
  if (auto p = existing_resource(settings, "extensions")) return *p;
  // The ".." stays unresolved, so this path does not match a canonical folder component by
  // component; classify_extension_source also compares the canonical form.
  return settings.dev_fallback_dir / ".." / "extensions";
}

fs::path extension_host_script(const ExtensionPlatformSettings& settings) {
  const fs::path relative = fs::path("extension-host") / "server.cjs";
  if (auto p = existing_resource(settings, relative)) return *p;
  return settings.dev_fallback_dir / relative;
}

fs::path home_or_dot(const ExtensionPlatformSettings& settings) {
  auto home = settings.home ? settings.home() : std::nullopt;
  return home ? *home : fs::path(".");
}

fs::path working_dir(const ExtensionPlatformSettings& settings) {
  if (settings.working_dir) return *settings.working_dir;
  return platform::current_folder_path().value_or(".");
}

bool path_exists(const fs::path& path) { return platform::Folder::current().status(path.native(), true).has_value(); }

std::string path_text(const fs::path& path) { return utf8::decode_lossy(path.native()); }

}  // namespace orbin::extensions
