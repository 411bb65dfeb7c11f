#pragma once
// Whole-file reads and safe whole-file writes. Errors are the cause text of the failed
// operation ("{message} (os error N)" or a fixed text of this layer); callers put it in their
// own message.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace orbin::platform {

// Reads all of `path` into memory. A file larger than `limit` bytes, or one that cannot be
// held in memory, is refused with a cause instead of exhausting the process.
Result<std::string> read_file_text(const std::string& path, std::size_t limit);
Result<Bytes> read_file_bytes(const std::string& path, std::size_t limit);

// Replaces the content of `path` with `data` so that a failure never leaves the old content
// truncated: the data goes to a new file in the same folder, is flushed to disk and renamed
// over the target. A symlinked target is resolved and its file replaced; an existing file
// keeps its mode and owner. Where that cannot be done (no temporary file can be made in the
// folder, the target is not a plain file or has several links, its owner cannot be kept),
// the file is truncated and written in place with every step checked.
Result<void> write_file_replacing(const std::string& path, std::string_view data);

// Reads up to `count` bytes from the start of `path`, looping over short reads.
Result<std::string> read_file_head(const std::string& path, std::size_t count);

}  // namespace orbin::platform
