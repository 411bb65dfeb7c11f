/*
 * Turns an extension folder into an ExtensionManifest, from package.json for Node.js or from
 * orbin.toml for WebAssembly. Both readers take the same path: read the file as UTF-8, parse it,
 * check that the named entry or binary exists, then fill the record and classify where the folder
 * lies. The first failure ends the read and comes back as error text, so no half-filled manifest
 * reaches the caller.
 */
#include "extensions/manifest.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>

#include "extensions/folders.hpp"
#include "platform/file_io.hpp"
#include "platform/folder.hpp"

namespace orbin::extensions {

namespace fs = std::filesystem;

void to_json(Json& j, const ExtensionManifest& m) {
  j = Json::object();
  j["id"] = m.id;
  j["publisher"] = m.publisher;
  j["name"] = m.name;
  j["displayName"] = m.display_name;
  j["version"] = m.version;
  j["path"] = m.path;
  j["kind"] = m.kind == ExtensionKind::Node ? "node" : "wasm";
  j["main"] = json_or_null(m.main);
  j["browser"] = json_or_null(m.browser);
  j["wasmBinary"] = json_or_null(m.wasm_binary);
  j["source"] = m.source;
  j["builtin"] = m.builtin;
  j["activationEvents"] = m.activation_events;
  j["contributesKeys"] = m.contributes_keys;
}

namespace {

// Manifests are small; anything this large is not one.
constexpr std::size_t kManifestReadLimit = std::size_t{64} << 20;

// The path's components without empty and "." ones, for comparing whole components.
std::vector<std::string> components(const fs::path& p) {
  // Iterating a path with a trailing slash yields an empty last component, so without the skip
  // "/a/b/" and "/a/b" would differ. A ".." is kept and compared literally.
  std::vector<std::string> out;
  for (const auto& c : p) {
    const std::string& s = c.native();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

// Comparing whole components keeps "/a/extensions-old" from counting as inside "/a/extensions",
// which a text prefix test would allow. A folder counts as inside itself.
bool is_inside(const fs::path& folder, const fs::path& base) {
  auto f = components(folder), b = components(base);
  // The size test has to come first: this form of std::equal reads b.size() elements from `f`
  // without checking where `f` ends.
  return b.size() <= f.size() && std::equal(b.begin(), b.end(), f.begin());
}

// Only the base is resolved, not the folder, so a folder reached through a link matches only if it
// is passed in canonical form. The plain comparison still works when the base cannot be resolved.
bool is_inside_either_form(const fs::path& folder, const fs::path& base) {
  if (is_inside(folder, base)) return true;
  auto canonical = platform::canonical_path(base.native());
  return canonical && is_inside(folder, *canonical);
}

// The entry with its last component's extension replaced by "js" (appended when it has none).
fs::path with_js_extension(std::string entry) {
  while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
  // Without the trimming above, "out/" would have an empty last component and become "out/.js"
  // rather than "out.js". replace_extension adds the dot itself, and "main.cjs" becomes "main.js".
  fs::path p(entry);
  return p.replace_extension("js");
}

// ---- orbin.toml ----------------------------------------------------------------------------

struct OrbinToml {
  std::string id, name, version, wasm;
  std::vector<std::string> events;
  // These record only whether the lists hold anything; the entries themselves are not kept.
  bool has_languages = false, has_commands = false;
};

// Reads the typed records out of a parsed document; the error names the offending key.
class TomlReader {
 public:
  Result<OrbinToml> read(const toml::table& doc) {
    OrbinToml out;
    const toml::table* ext = table(doc, "extension", "extension", true);
    // This early return protects the dereferences of `ext` below: when the required table is
    // absent or of another type, the pointer is null and an error has been set.
    if (!error_.empty()) return fail(error_);
    // The pointers lead into `out`, so one loop fills three required strings. A failed one stays
    // empty, and the error check at the end then discards the whole record.
    for (auto [key, member] : {std::pair{"id", &out.id}, {"name", &out.name}, {"version", &out.version}}) {
      if (auto s = string(*ext, key, "extension", true)) *member = *s;
    }
    // The value is dropped; the call is made for its type check, so a description that is present
    // but not a string rejects the manifest.
    string(*ext, "description", "extension", false);
    if (auto s = string(*ext, "wasm", "extension", true)) out.wasm = *s;
    if (const toml::table* activation = table(doc, "activation", "activation", false))
      out.events = strings(*activation, "events", "activation");
    if (const toml::table* contributes = table(doc, "contributes", "contributes", false)) {
      out.has_languages = !strings(*contributes, "languages", "contributes").empty();
      out.has_commands = commands(*contributes);
    }
    if (!error_.empty()) return fail(error_);
    return out;
  }

 private:
  // Keeps the first fault only. Reading can therefore go on after an error, and the message names
  // the first offending key in reading order.
  void fault(std::string text) {
    if (error_.empty()) error_ = std::move(text);
  }

  // Null means absent or of the wrong type. An optional table may be absent without fault, but a
  // wrong type is a fault even then; `string` below follows the same rule.
  const toml::table* table(const toml::table& parent, const char* key, std::string_view where, bool required) {
    const toml::node* node = parent.get(key);
    if (!node) {
      if (required) fault(fmt::format("missing table `{}`", where));
      return nullptr;
    }
    if (!node->is_table()) {
      fault(fmt::format("`{}` must be a table", where));
      return nullptr;
    }
    return node->as_table();
  }

  std::optional<std::string> string(const toml::table& parent, const char* key, std::string_view where, bool required) {
    const toml::node* node = parent.get(key);
    if (!node) {
      if (required) fault(fmt::format("missing key `{}.{}`", where, key));
      return std::nullopt;
    }
    if (!node->is_string()) {
      fault(fmt::format("`{}.{}` must be a string", where, key));
      return std::nullopt;
    }
    return node->as_string()->get();
  }

  std::vector<std::string> strings(const toml::table& parent, const char* key, std::string_view where) {
    std::vector<std::string> out;
    const toml::node* node = parent.get(key);
    if (!node) return out;
    if (!node->is_array()) {
      fault(fmt::format("`{}.{}` must be an array of strings", where, key));
      return out;
    }
    for (const toml::node& item : *node->as_array()) {
      if (!item.is_string()) {
        fault(fmt::format("`{}.{}` must be an array of strings", where, key));
        return {};
      }
      out.push_back(item.as_string()->get());
    }
    return out;
  }

  // Checks that each entry has a string "id" and "title", but returns only whether there are
  // entries; an empty array counts as no commands.
  bool commands(const toml::table& contributes) {
    const toml::node* node = contributes.get("commands");
    if (!node) return false;
    if (!node->is_array()) {
      fault("`contributes.commands` must be an array of tables");
      return false;
    }
    for (const toml::node& item : *node->as_array()) {
      if (!item.is_table()) {
        fault("`contributes.commands` must be an array of tables");
        return false;
      }
      string(*item.as_table(), "id", "contributes.commands", true);
      string(*item.as_table(), "title", "contributes.commands", true);
    }
    return !node->as_array()->empty();
  }

  std::string error_;
};

// Two kinds of failure meet here: toml++ throws on bad syntax, and its position goes into the
// text, while TomlReader returns an error without a position for valid TOML of the wrong shape.
Result<OrbinToml> parse_orbin_toml(const std::string& text, const std::string& source) {
  try {
    toml::table doc = toml::parse(text, source);
    return TomlReader().read(doc);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return fail(fmt::format("{} at line {} column {}", e.description(), at.line, at.column));
  }
}

// "read {file}: {cause}" or "parse {file}: {cause}".
Error manifest_failed(std::string_view step, const std::string& shown, const std::string& cause) {
  return fail(fmt::format("{} {}: {}", step, shown, cause));
}

}  // namespace

// A member of the wrong type counts as absent, so a numeric "version" in package.json falls back
// to "0.0.0" and a numeric "name" is reported as missing.
std::optional<std::string> string_member(const Json& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<Json> parse_strict_json(std::string_view text) {
  // The nlohmann parser skips a leading byte order mark by itself, so it has to be refused before
  // parsing.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("unexpected byte order mark at line 1, column 1");
  bool too_deep = false;
  // The outermost container is reported with depth 0, so 128 nested levels pass and the 129th is
  // refused. Returning false only discards that container and parsing goes on, which is why the
  // flag is needed.
  Json::parser_callback_t limit_depth = [&](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  auto doc = parse_json(text, limit_depth);
  // Without this test the document would come back with its deep parts silently missing. A syntax
  // error takes precedence over the depth message.
  if (doc && too_deep) return fail(fmt::format("nesting deeper than {} levels", kMaxJsonDepth));
  return doc;
}

Result<std::string> read_utf8_file(const fs::path& file) {
  return platform::read_utf8_file(file.string(), kManifestReadLimit);
}

std::pair<std::string, bool> classify_extension_source(const ExtensionPlatformSettings& settings,
                                                       const fs::path& folder) {
  // The built-in folder is tested first, so it wins if the two folders overlap. Only when it does
  // not match is user_extensions_dir called, which also tries to create the user folder.
  if (is_inside_either_form(folder, builtin_extensions_dir(settings))) return {"builtin", true};
  if (is_inside_either_form(folder, user_extensions_dir(settings))) return {"user", false};
  return {"external", false};
}

Result<ExtensionManifest> read_package_manifest(const ExtensionPlatformSettings& settings, const fs::path& folder) {
  fs::path file = folder / "package.json";
  std::string shown = path_text(file);
  auto text = read_utf8_file(file);
  if (!text) return manifest_failed("read", shown, text.error());
  auto doc = parse_strict_json(*text);
  if (!doc) return manifest_failed("parse", shown, doc.error());

  ExtensionManifest m;
  m.publisher = string_member(*doc, "publisher").value_or("unknown");
  auto name = string_member(*doc, "name");
  // A document that is not an object ends here too, since string_member finds nothing in it, so
  // the lookups below can rely on an object.
  if (!name) return fail(fmt::format("manifest missing 'name' in {}", shown));
  m.name = *name;
  m.display_name = string_member(*doc, "displayName").value_or(m.name);
  m.version = string_member(*doc, "version").value_or("0.0.0");
  m.main = string_member(*doc, "main");
  m.browser = string_member(*doc, "browser");
  // "main" wins when both are given, and "browser" is then not checked. An entry "./out/main" is
  // accepted if either "out/main" or "out/main.js" exists in the folder. A package with neither
  // member passes, as it may only contribute data.
  if (const auto& entry = m.main ? m.main : m.browser) {
    if (!path_exists(folder / *entry) && !path_exists(folder / with_js_extension(*entry)))
      return fail(fmt::format("entry '{}' missing for extension {}.{}", *entry, m.publisher, m.name));
  }
  // Events that are not strings are skipped here, whereas orbin.toml is rejected for them.
  if (auto events = doc->find("activationEvents"); events != doc->end() && events->is_array()) {
    for (const auto& e : *events)
      if (e.is_string()) m.activation_events.push_back(e.get<std::string>());
  }
  if (auto contributes = doc->find("contributes"); contributes != doc->end() && contributes->is_object()) {
    for (const auto& [key, value] : contributes->items()) m.contributes_keys.push_back(key);
    // Sorting makes the list independent of the order in which the file names its members.
    std::sort(m.contributes_keys.begin(), m.contributes_keys.end());
  }
  std::tie(m.source, m.builtin) = classify_extension_source(settings, folder);
  m.id = m.publisher + "." + m.name;
  m.path = path_text(folder);
  m.kind = ExtensionKind::Node;
  return m;
}

Result<ExtensionManifest> read_orbin_manifest(const ExtensionPlatformSettings& settings, const fs::path& folder) {
  fs::path file = folder / "orbin.toml";
  std::string shown = path_text(file);
  auto text = read_utf8_file(file);
  if (!text) return manifest_failed("read", shown, text.error());
  auto toml = parse_orbin_toml(*text, shown);
  if (!toml) return manifest_failed("parse", shown, toml.error());
  if (!path_exists(folder / toml->wasm))
    return fail(fmt::format("wasm binary '{}' not found for extension {}", toml->wasm, toml->id));

  ExtensionManifest m;
  // Splits at the first dot only: "acme.tools.lint" gives publisher "acme" and name "tools.lint".
  // An id without a dot, such as "lint", gets the publisher "unknown" but stays "lint" as id,
  // while read_package_manifest would build "unknown.lint".
  if (auto dot = toml->id.find('.'); dot != std::string::npos) {
    m.publisher = toml->id.substr(0, dot);
    m.name = toml->id.substr(dot + 1);
  } else {
    m.publisher = "unknown";
    m.name = toml->id;
  }
  // The order is fixed, "languages" before "commands", not sorted as for package.json.
  if (toml->has_languages) m.contributes_keys.push_back("languages");
  if (toml->has_commands) m.contributes_keys.push_back("commands");
  // Only the events are moved out; the other members of `toml` are still read below.
  m.activation_events = std::move(toml->events);
  std::tie(m.source, m.builtin) = classify_extension_source(settings, folder);
  m.id = toml->id;
  m.display_name = toml->name;
  m.version = toml->version;
  m.path = path_text(folder);
  m.kind = ExtensionKind::Wasm;
  m.wasm_binary = toml->wasm;
  return m;
}

}  // namespace orbin::extensions
