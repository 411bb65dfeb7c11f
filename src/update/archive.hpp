#pragma once
// Unpacking a release archive (a gzip-compressed tar) into a folder. Every entry must stay
// inside it: absolute names, ".." steps, links whose target leaves the folder (each target
// resolved as the file system will, through the links the archive holds) and entries other
// than files, folders and links are refused, and writing through a link the archive made is
// refused too.
#include <filesystem>

#include "core/result.hpp"

namespace orbin::update {

// Reads the archive from `fd` (from its current offset) into the existing folder `into`. On a
// refusal the folder may hold the entries before the refused one; the caller discards it.
Result<void> unpack_tar_gz(int fd, const std::filesystem::path& into);

}  // namespace orbin::update
