#pragma once
// Descriptor-level file reads and positioned writes that retry interrupted calls (whole
// writes are `write_all` of platform/fd.hpp). Errors are the OS
// cause text ("{message} (os error N)").
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/result.hpp"
#include "platform/fd.hpp"

namespace orbin::platform {

// open(2) with O_CLOEXEC added.
Result<UniqueFd> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0666);

// One read(2); 0 at the end of the file.
Result<std::size_t> read_some(int fd, std::span<std::uint8_t> out);
// Reads until `out` is full or the file ends; answers the count read.
Result<std::size_t> read_full(int fd, std::span<std::uint8_t> out);
Result<std::size_t> pread_full(int fd, std::span<std::uint8_t> out, std::uint64_t offset);

Result<void> pwrite_all(int fd, std::span<const std::uint8_t> data, std::uint64_t offset);

}  // namespace orbin::platform
