#pragma once
// Bytes read at any offset, and bytes written in order with earlier ones patched in place:
// what the archive reader and writer need of a file, so the codecs stay clear of the OS layer
// (platform/file_io.hpp gives an open file in either role).
#include <cstdint>
#include <span>

#include "core/result.hpp"

namespace orbin {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The size at the time the source was made.
  virtual std::uint64_t size() const = 0;
  // Fills `out` from `offset`; answers fewer bytes only where the source ends.
  virtual Result<std::size_t> read_at(std::span<std::uint8_t> out, std::uint64_t offset) const = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Appends all of `data`.
  virtual Result<void> write(std::span<const std::uint8_t> data) = 0;
  // Overwrites bytes already written, starting at `offset`.
  virtual Result<void> write_at(std::span<const std::uint8_t> data, std::uint64_t offset) = 0;
};

}  // namespace orbin
