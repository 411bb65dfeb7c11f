#pragma once
// Gzip over zlib's raw DEFLATE: one member with our own fixed header, and a bounded decoder of
// a series of members.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace orbin::gzip {

// Decoded output above this many bytes is refused.
inline constexpr std::size_t kMaxDecompressed = 104857600;

// Header 1F 8B 08 00, time 0, XFL 0, OS 255, DEFLATE level 6, then CRC-32 and length.
// Errors: "Compression error: {}", "Compression finish error: {}".
Result<Bytes> gzip_bytes(std::span<const std::uint8_t> data);

// Decodes every member in order, the bound counting their output together; bytes after a
// member that do not begin another (zero padding, for instance) are ignored. Errors:
// "Decompression error: {cause}" and "Decompressed data exceeds 100 MB limit".
Result<Bytes> gunzip_bytes(std::span<const std::uint8_t> data);

}  // namespace orbin::gzip
