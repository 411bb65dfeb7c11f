#pragma once
// Replacing the install folder (the executable and its resources) with a release archive, so
// that a failure at any step leaves the installed folder as it was.
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace orbin::update {

// Unpacks the archive read from `archive_fd` into a new folder beside `install_dir`, checks
// that it holds the executable `executable_name`, and swaps it with the install folder in one
// rename; the old folder is removed only once the swap has happened. A running program from
// the old folder keeps running; the next start runs the new one.
Result<void> replace_install_folder(int archive_fd, const std::filesystem::path& install_dir,
                                    std::string_view executable_name);

}  // namespace orbin::update
