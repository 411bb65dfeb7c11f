/*
 * Finds installed extensions in a fixed list of folders and picks one manifest per id.
 * extension_search_paths turns the settings into distinct roots; discover_extensions reads the
 * manifests below them, drops disabled ids and keeps the highest version. trusted_manifests then
 * filters such a list by whether a folder was reached only through the working directory. Both
 * root functions start from the same search_roots table, so their paths are spelled alike and can
 * be compared.
 */
#include "extensions/discovery.hpp"

#include <algorithm>
#include <map>

#include "extensions/folders.hpp"
#include "platform/folder.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace orbin::extensions {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDisabledByDefault = "ms-python.vscode-pylance";

std::set<std::string> disabled_ids(const ExtensionPlatformSettings& settings) {
  auto value = settings.environment.get("ORBIN_DISABLE_EXTENSION_IDS");
  // A valid value replaces the default list rather than adding to it; an unset or non-UTF-8 one
  // falls back to it.
  if (value && utf8::is_valid(*value)) return parse_disabled_extension_ids(*value);
  return parse_disabled_extension_ids(kDisabledByDefault);
}

}  // namespace

namespace {

struct SearchRoot {
  fs::path path;  // canonical where possible
  bool from_working_dir = false;
};

// The order matters: on equal versions the earlier root's copy is kept. Duplicates stay in the
// result, because working_directory_roots must see when one folder is reached both ways.
std::vector<SearchRoot> search_roots(const ExtensionPlatformSettings& settings) {
  const fs::path cwd = working_dir(settings);
  const fs::path home = home_or_dot(settings);
  const fs::path dev = settings.dev_fallback_dir / "..";
  const SearchRoot candidates[] = {
      {user_extensions_dir(settings)},   {builtin_extensions_dir(settings)},
      {dev / kDevExtensionsFolder},      {cwd / "dist" / "extensions", true},
      {home / ".vscode" / "extensions"}, {home / ".cursor" / "extensions"},
      {cwd / "extensions", true},        {dev / "extensions"},
  };
  std::vector<SearchRoot> roots;
  for (const SearchRoot& candidate : candidates) {
    // Canonical paths make two spellings of one folder equal, for instance through a link or the
    // dot-dot in the dev path; where that fails, the path is used as built.
    auto canonical = platform::canonical_path(candidate.path.native());
    roots.push_back({canonical ? fs::path(*canonical) : candidate.path, candidate.from_working_dir});
  }
  return roots;
}

bool contains(const std::vector<fs::path>& paths, const fs::path& path) {
  // Paths compare component by component.
  return std::any_of(paths.begin(), paths.end(), [&](const fs::path& p) { return p == path; });
}

}  // namespace

std::vector<fs::path> extension_search_paths(const ExtensionPlatformSettings& settings) {
  std::vector<fs::path> roots;
  for (auto& root : search_roots(settings))
    if (!contains(roots, root.path)) roots.push_back(std::move(root.path));
  return roots;
}

// A folder counts only when no other entry leads to it: if the working directory is also the
// parent of dev_fallback_dir, its extensions folder is left out. Both lists are filled before
// comparing, as the matching entry comes later in the table.
std::vector<fs::path> working_directory_roots(const ExtensionPlatformSettings& settings) {
  std::vector<fs::path> elsewhere;
  std::vector<fs::path> working;
  for (auto& root : search_roots(settings)) (root.from_working_dir ? working : elsewhere).push_back(root.path);
  std::vector<fs::path> only_working;
  for (auto& root : working)
    if (!contains(elsewhere, root) && !contains(only_working, root)) only_working.push_back(std::move(root));
  return only_working;
}

std::vector<ExtensionManifest> trusted_manifests(const ExtensionPlatformSettings& settings,
                                                 std::vector<ExtensionManifest> manifests,
                                                 std::vector<std::string>& passed_over) {
  if (settings.environment.get(kTrustWorkingDirectoryExtensions) == "1") return manifests;
  const std::vector<fs::path> untrusted = working_directory_roots(settings);
  std::vector<ExtensionManifest> kept;
  for (auto& m : manifests) {
    if (contains(untrusted, fs::path(m.path).parent_path()))
      passed_over.push_back(m.id);
    else
      kept.push_back(std::move(m));
  }
  return kept;
}

// Blank pieces are dropped: "a, ,b," gives a and b.
std::set<std::string> parse_disabled_extension_ids(std::string_view text) {
  std::set<std::string> ids;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view piece = unicode::trim_white_space(text.substr(0, comma));
    if (!piece.empty()) ids.emplace(piece);
    if (comma == std::string_view::npos) return ids;
    text.remove_prefix(comma + 1);
  }
}

// Splits at dots and dashes; a piece that is empty, not a number or beyond 32 bits becomes 0. So
// 1.2.3-beta gives 1, 2, 3, 0 and an empty text gives a single 0.
std::vector<std::uint32_t> version_parts(std::string_view version) {
  std::vector<std::uint32_t> parts;
  while (true) {
    std::size_t cut = version.find_first_of(".-");
    std::string_view piece = version.substr(0, cut);
    if (piece.starts_with('+')) piece.remove_prefix(1);
    std::uint64_t value = 0;
    bool number = !piece.empty();
    for (char c : piece) {
      if (c < '0' || c > '9' || (value = value * 10 + static_cast<unsigned>(c - '0')) > UINT32_MAX) {
        number = false;
        break;
      }
    }
    parts.push_back(number ? static_cast<std::uint32_t>(value) : 0);
    if (cut == std::string_view::npos) return parts;
    version.remove_prefix(cut + 1);
  }
}

// Missing parts count as 0 and parts compare as numbers: 1.2 equals 1.2.0, and 1.10 is above 1.9.
// A suffix of letters adds a 0, so 1.2.0-beta equals 1.2.0.
int compare_versions(std::string_view a, std::string_view b) {
  auto x = version_parts(a), y = version_parts(b);
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    std::uint32_t l = i < x.size() ? x[i] : 0, r = i < y.size() ? y[i] : 0;
    if (l != r) return l < r ? -1 : 1;
  }
  return 0;
}

std::vector<ExtensionManifest> discover_extensions(const ExtensionPlatformSettings& settings,
                                                   const std::vector<fs::path>& roots) {
  const std::set<std::string> disabled = disabled_ids(settings);
  // std::map orders its string keys by unsigned bytes: the order of the answer.
  std::map<std::string, ExtensionManifest> found;
  for (const fs::path& root : roots) {
    auto listing = platform::Folder::open(root.native());
    if (!listing) continue;
    // The entries that are folders themselves; a link to one is not.
    std::vector<std::string> folders;
    (void)listing->list([&](std::string_view name, platform::EntryKind kind) {
      if (kind == platform::EntryKind::Directory) folders.emplace_back(name);
    });
    for (const std::string& name : folders) {
      const fs::path folder = root / name;
      // The presence of orbin.toml decides which reader is used; if that reader yields nothing,
      // the package manifest is not tried.
      auto manifest = path_exists(folder / "orbin.toml") ? read_orbin_manifest(settings, folder)
                                                         : read_package_manifest(settings, folder);
      if (!manifest || disabled.contains(manifest->id)) continue;
      // Stores a copy, so that manifest is still whole for the comparison when the id was already
      // found. Only a strictly higher version replaces the stored one.
      auto [slot, inserted] = found.try_emplace(manifest->id, *manifest);
      if (!inserted && compare_versions(manifest->version, slot->second.version) > 0)
        slot->second = std::move(*manifest);
    }
  }
  std::vector<ExtensionManifest> out;
  out.reserve(found.size());
  for (auto& [id, manifest] : found) out.push_back(std::move(manifest));
  return out;
}

}  // namespace orbin::extensions
