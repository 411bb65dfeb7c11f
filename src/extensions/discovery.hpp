#pragma once
// Which extensions there are: the search roots in their order, the folders directly inside
// each, one manifest per id (the highest version), sorted by id. Nothing is cached.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/manifest.hpp"
#include "extensions/settings.hpp"

namespace orbin::extensions {

// The second development extensions folder, beside the development fallback's "extensions".
inline constexpr std::string_view kDevExtensionsFolder = "dev-extensions";

// The search roots: canonical where possible, without repeats, existing or not.
std::vector<std::filesystem::path> extension_search_paths(const ExtensionPlatformSettings& settings);
// Those of them that come only from the folder the program started in ("dist/extensions" and
// "extensions" there): whatever lies in them came with that folder, not from the user.
std::vector<std::filesystem::path> working_directory_roots(const ExtensionPlatformSettings& settings);

inline constexpr std::string_view kTrustWorkingDirectoryExtensions = "ORBIN_TRUST_WORKING_DIRECTORY_EXTENSIONS";

// The manifests a host may be handed: all of them when the user trusts the working directory
// (the variable set to "1"), else those not found directly in one of `working_directory_roots`;
// a component or a script in a downloaded folder must not run because the editor was started
// there. The ids of those passed over are added to `passed_over`, in order.
std::vector<ExtensionManifest> trusted_manifests(const ExtensionPlatformSettings& settings,
                                                 std::vector<ExtensionManifest> manifests,
                                                 std::vector<std::string>& passed_over);

// Comma-separated ids, each trimmed of white space; empty pieces dropped.
std::set<std::string> parse_disabled_extension_ids(std::string_view text);

// The numbers a version compares by: pieces between "." and "-", each a decimal u32 (after an
// optional "+") or 0.
std::vector<std::uint32_t> version_parts(std::string_view version);
// Negative, zero or positive as `a` is lower than, equal to or higher than `b`; the shorter
// list counts as padded with zeros.
int compare_versions(std::string_view a, std::string_view b);

std::vector<ExtensionManifest> discover_extensions(const ExtensionPlatformSettings& settings,
                                                   const std::vector<std::filesystem::path>& roots);

}  // namespace orbin::extensions
