#pragma once
// The list of entries a release installs: a file at the top of the release archive, written
// by the release step, naming every file, folder and link the archive holds below its top,
// one path a line. It is the only thing the updater trusts about a folder: a folder is the
// product's own, and may be replaced whole, only when it holds the list and nothing that the
// list does not name.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "core/result.hpp"

namespace orbin::update {

inline constexpr std::string_view kInstallListName = ".orbin-install";

// The paths the list names, each relative to the folder's top with "/" between its steps; a
// folder's trailing "/" and a leading "./" are dropped, empty lines skipped. The error says
// which line is not a path inside the folder.
Result<std::set<std::string>> read_install_list(std::string_view text);

// Why a folder is not the product's own.
struct FolderRefusal {
  enum class Kind {
    NoList,     // the folder holds no list
    Unlisted,   // `detail`: the first entry the list does not name, in byte order per folder
    Unreadable  // `detail`: what could not be read, and why
  };
  Kind kind;
  std::string detail;
};

// Checks the folder's whole tree against its list; links are looked at, never followed.
tl::expected<void, FolderRefusal> check_own_folder(const std::filesystem::path& folder);

}  // namespace orbin::update
