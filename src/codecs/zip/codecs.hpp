#pragma once
// The compression methods of ZIP entries over their codec libraries: zlib (stored, DEFLATE),
// libbz2, liblzma (LZMA and XZ), libzstd, and our own inflater for Deflate64.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "codecs/zip/chunk_input.hpp"
#include "core/bytes.hpp"
#include "core/result.hpp"

namespace orbin::zip {

enum Method : std::uint16_t {
  kStored = 0,
  kDeflate = 8,
  kDeflate64 = 9,
  kBzip2 = 12,
  kLzma = 14,
  kZstd = 93,
  kXz = 95,
};

bool can_decode(std::uint16_t method);
std::string unsupported_method(std::uint16_t method);  // "unsupported Zip archive: ..."

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Decodes into `out` (not empty); answers the count written, 0 once the data has ended.
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

// `uncompressed_size` is the size the archive declares: LZMA data may carry no end marker,
// so its decoder stops there, and no dictionary larger than it is allocated.
Result<std::unique_ptr<Decoder>> make_decoder(std::uint16_t method, std::unique_ptr<ChunkInput> input,
                                              std::uint64_t uncompressed_size);

class Encoder {
 public:
  virtual ~Encoder() = default;
  // Appends what the codec has ready to `out`.
  virtual Result<void> write(std::span<const std::uint8_t> data, Bytes& out) = 0;
  virtual Result<void> finish(Bytes& out) = 0;
};

// The methods our writer offers: stored, DEFLATE, bzip2, Zstandard and XZ. `level` is the
// codec's own scale (DEFLATE 0-9, bzip2 1-9, zstd 1-22, xz preset 0-9).
Result<std::unique_ptr<Encoder>> make_encoder(std::uint16_t method, int level);

}  // namespace orbin::zip
