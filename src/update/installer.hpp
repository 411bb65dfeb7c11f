#pragma once
// Replacing the install folder (the executable and its resources) with a release archive, so
// that a failure at any step leaves the installed folder as it was.
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace orbin::update {

// Whether `install_dir` may be replaced whole: it is the product's own (it holds the release's
// list of entries and nothing the list does not name, so a shared folder such as a bin folder
// or a build folder is never replaced), and both it and the folder holding it can be written.
// Answers the folder with its links resolved; the error says why not and what to do.
Result<std::filesystem::path> check_install_folder(const std::filesystem::path& install_dir);

// Checks the install folder as above (again right before the swap), unpacks the archive read from `archive_fd` into a
// new folder beside it, checks that the new folder holds the executable `executable_name` and is the product's own by
// the archive's list, and swaps it with the install folder in one rename; the old folder is removed only once the swap
// has happened. A running program from the old folder keeps running; the next start runs the new one.
Result<void> replace_install_folder(int archive_fd, const std::filesystem::path& install_dir,
                                    std::string_view executable_name);

}  // namespace orbin::update
