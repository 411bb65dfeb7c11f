#pragma once
// The one check that every path handed to the file system commands and to the git runner
// passes before anything touches the disk.
#include <string_view>

#include "core/result.hpp"

namespace orbin {

// Refuses, in this order: an empty path, a path holding a NUL byte, and a path with a
// component that is exactly "..". Components are split at both '/' and '\\', so a path
// written for either separator convention is caught. Nothing else is checked.
Result<void> validate_path(std::string_view path);

// Refuses a path holding a NUL byte: the system would read it only up to the NUL, so it would
// name another file than the one written.
Result<void> check_no_nul(std::string_view path);

}  // namespace orbin
