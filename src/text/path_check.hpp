#pragma once
// The one check that every path handed to the file system commands and to the git runner
// passes before anything touches the disk, and the one lexical test of whether a relative
// name read from an archive or a list stays inside the folder it is unpacked into.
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

// Whether a component of `path`, split at '/' and '\\', is exactly "..". A longer name that
// merely holds two dots ("a..b") is not one.
bool has_parent_step(std::string_view path);

// How `stays_inside` reads two dots in a row: as a ".." component only, or anywhere in the
// name, as the stricter formats ask ("a..b.js" is refused too).
enum class Dots { AsStep, Anywhere };

// Whether `name`, read from inside a folder, names a place inside it by its letters alone: it
// does not begin with '/' or '\\', and it has no ".." component (with Dots::Anywhere, no two
// dots in a row at all). Links are not seen: a caller that writes through them checks those.
bool stays_inside(std::string_view name, Dots dots = Dots::AsStep);

}  // namespace orbin
