#pragma once
// The workspace sandbox every path and document URI of an extension passes before a file is
// touched: the path must lie in one of the workspace folders, with nothing known allowed when
// no folder is known. Containment is checked on the text (components compared as written, a
// drive letter without case) and, on this machine, again with every link resolved, so a link
// inside the workspace cannot lead out of it.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orbin::wasm {

inline constexpr std::string_view kOutsideWorkspace = "access denied: path is outside workspace";

// The text without a leading "file://" (exactly, with case); nothing else is decoded.
std::string_view strip_file_scheme(std::string_view uri);

// How path texts are read: this machine's form ("/" roots) or the Windows form (drive and
// share prefixes). Both split at "/" and at "\".
enum class PathFlavor { Posix, Windows };

// Lexical normalisation: the prefix and root stay, empty and "." components go, ".." removes
// the name before it, a ".." right after the root or prefix goes and one leading a relative
// path stays. Components are joined with the flavour's separator.
std::string normalize_path(std::string_view path, PathFlavor flavor);

// The sandbox on the text alone: the normalised path when a folder holds it.
Result<std::string> resolve_workspace_path_text(std::string_view path, const std::vector<std::string>& folders,
                                                PathFlavor flavor);

// The sandbox on this machine: the text check, then the same check on the path and the
// folders with every link followed as far as they exist. Answers the normalised path.
Result<std::string> resolve_workspace_path(std::string_view path, const std::vector<std::string>& folders);

}  // namespace orbin::wasm
