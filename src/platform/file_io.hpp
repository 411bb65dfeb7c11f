#pragma once
// Descriptor-level file reads and positioned writes that retry interrupted calls (whole
// writes are `write_all` of platform/fd.hpp), whole-file reads and safe whole-file writes.
// A call that is one system call's outcome answers its errno, as folder.hpp's do, for the
// caller to word with os_error_text; an operation with refusals of its own that no errno names
// (a NUL in a path, a size limit, not a regular file, not UTF-8) answers its text: the OS cause
// worded ("{message} (os error N)") or a fixed text of this layer.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/byte_io.hpp"
#include "core/bytes.hpp"
#include "core/result.hpp"
#include "platform/fd.hpp"
#include "platform/folder.hpp"

namespace orbin::platform {

// open(2) with O_CLOEXEC added. A path holding a NUL byte is refused: the system would open
// the file named by the text before it.
Result<UniqueFd> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0666);

// Flags for opening what may not be a file: a FIFO, a device or a terminal must neither block
// the open nor become the caller's terminal. `require_regular_file` clears O_NONBLOCK again.
inline constexpr int kOpenWithoutBlocking = O_NONBLOCK | O_NOCTTY;

// The open descriptor's status when it is a regular file outside /proc, with O_NONBLOCK
// cleared; otherwise a refusal naming what it is ("not a regular file: a FIFO", a socket, a
// character or block device, a /proc entry; a folder is the system's "Is a directory" cause).
Result<FileStatus> require_regular_file(int fd);

// One read(2); 0 at the end of the file.
ErrnoOr<std::size_t> read_some(int fd, std::span<std::uint8_t> out);
// Reads until `out` is full or the file ends; answers the count read.
ErrnoOr<std::size_t> read_full(int fd, std::span<std::uint8_t> out);
ErrnoOr<std::size_t> pread_full(int fd, std::span<std::uint8_t> out, std::uint64_t offset);

ErrnoOr<void> pwrite_all(int fd, std::span<const std::uint8_t> data, std::uint64_t offset);

// Cuts the open file to `size` bytes.
ErrnoOr<void> truncate_file(int fd, std::uint64_t size);
// Closes the file, answering the errno when the close fails: data written may then be lost.
ErrnoOr<void> close_file(UniqueFd fd);

// An open file as a byte source (its size is taken now, so a failed fstat is the error) and as
// a byte sink writing from the file's current offset.
Result<std::shared_ptr<const ByteSource>> file_source(UniqueFd fd);
std::unique_ptr<ByteSink> file_sink(UniqueFd fd);

// Reads all of `path` into memory. A file larger than `limit` bytes, or one that cannot be
// held in memory, is refused with a cause instead of exhausting the process.
Result<std::string> read_file_text(const std::string& path, std::size_t limit);
Result<Bytes> read_file_bytes(const std::string& path, std::size_t limit);
// The same from an open descriptor, read from its current offset.
Result<std::string> read_fd_text(int fd, std::size_t limit);
Result<Bytes> read_fd_bytes(int fd, std::size_t limit);
// The same, taken as text only when it is UTF-8 (`utf8::require_valid`).
Result<std::string> read_utf8_file(const std::string& path, std::size_t limit);
Result<std::string> read_utf8_fd(int fd, std::size_t limit);

// Replaces the content of `path` with `data` so that a failure never leaves the old content
// truncated: the data goes to a new file in the same folder, is flushed to disk and renamed
// over the target. A symlinked target is resolved and its file replaced; an existing file
// keeps its mode and owner. Where that cannot be done (no temporary file can be made in the
// folder, the target is not a plain file or has several links, its owner cannot be kept),
// the file is truncated and written in place with every step checked.
Result<void> write_file_replacing(const std::string& path, std::string_view data);

}  // namespace orbin::platform
