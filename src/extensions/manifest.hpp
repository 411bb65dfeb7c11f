#pragma once
// The record by which the system knows one found extension, and the two readers that make it
// from an extension folder: "package.json" (Node.js) and "orbin.toml" (WebAssembly component).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "extensions/settings.hpp"

namespace orbin::extensions {

enum class ExtensionKind { Node, Wasm };

struct ExtensionManifest {
  std::string id;
  std::string publisher;
  std::string name;
  std::string display_name;
  std::string version;
  std::string path;
  ExtensionKind kind = ExtensionKind::Node;
  std::optional<std::string> main;
  std::optional<std::string> browser;
  std::optional<std::string> wasm_binary;
  std::string source;
  bool builtin = false;
  std::vector<std::string> activation_events;
  std::vector<std::string> contributes_keys;
};
void to_json(Json& j, const ExtensionManifest& m);

// Manifest JSON is read strictly: no byte-order mark, no comments, and at most this many
// levels of nesting (deeper documents would later overflow the stack when written out).
inline constexpr int kMaxJsonDepth = 128;
// The error is the reader's description of the fault.
Result<Json> parse_strict_json(std::string_view text);

// The string member `key` of an object, or nothing when it is absent or not a string.
std::optional<std::string> string_member(const Json& doc, const char* key);

// Reads `file` whole as UTF-8 text; the error is the cause ("... (os error N)", or the fixed
// text for bytes that are not UTF-8).
Result<std::string> read_utf8_file(const std::filesystem::path& file);

Result<ExtensionManifest> read_package_manifest(const ExtensionPlatformSettings& settings,
                                                const std::filesystem::path& folder);
Result<ExtensionManifest> read_orbin_manifest(const ExtensionPlatformSettings& settings,
                                              const std::filesystem::path& folder);

// ("builtin", true) inside the built-in extensions folder, ("user", false) inside the user
// extensions folder, ("external", false) elsewhere; each folder also in its canonical form.
std::pair<std::string, bool> classify_extension_source(const ExtensionPlatformSettings& settings,
                                                       const std::filesystem::path& folder);

}  // namespace orbin::extensions
