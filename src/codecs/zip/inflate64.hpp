#pragma once
// An inflater for DEFLATE and its 64 KiB-window variant Deflate64 (ZIP method 9), which no
// packaged library decodes. Deflate64 differs in three places: the window is 64 KiB,
// length code 285 means 3 plus 16 extra bits, and distance codes 30 and 31 reach 32769 and
// 49153 with 14 extra bits. Output can be taken in pieces of any size.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "codecs/zip/chunk_input.hpp"
#include "core/result.hpp"

namespace orbin::zip {

class Inflater {
 public:
  enum class Variant { Deflate, Deflate64 };

  explicit Inflater(Variant variant);

  // Decodes into `out`; answers the count written, 0 once the final block has ended. Errors
  // use zlib's wording ("invalid block type", "invalid distance too far back", ...); after
  // one, every call answers it again.
  Result<std::size_t> read(std::span<std::uint8_t> out, ChunkInput& input);

  struct Huffman {
    std::array<std::uint16_t, 16> count{};  // codes of each length
    std::vector<std::uint16_t> symbol;      // symbols ordered by code
  };

 private:
  enum class Phase { Header, Stored, Codes, Done };

  std::uint32_t bits(unsigned n);
  void need(unsigned n);
  int decode(const Huffman& h);
  void start_block();
  void read_dynamic_tables();
  std::size_t decode_some(std::span<std::uint8_t> out);

  Variant variant_;
  ChunkInput* input_ = nullptr;
  std::span<const std::uint8_t> chunk_;
  std::uint64_t bitbuf_ = 0;
  unsigned bitcnt_ = 0;

  Phase phase_ = Phase::Header;
  bool last_block_ = false;
  std::uint32_t stored_left_ = 0;
  std::uint32_t copy_len_ = 0, copy_dist_ = 0;
  Huffman lit_, dist_;

  std::vector<std::uint8_t> window_;  // the last 64 KiB of output
  std::uint64_t total_out_ = 0;
  std::string failure_;
};

}  // namespace orbin::zip
