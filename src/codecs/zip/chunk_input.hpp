#pragma once
// Compressed input handed to a decoder piece by piece.
#include <cstdint>
#include <span>

#include "core/result.hpp"

namespace orbin::zip {

class ChunkInput {
 public:
  virtual ~ChunkInput() = default;
  // The next piece of input, consumed by the caller as a whole; an empty span at the end.
  // The piece stays valid until the next call.
  virtual Result<std::span<const std::uint8_t>> next_chunk() = 0;
};

// All of the input in one piece.
class MemoryInput : public ChunkInput {
 public:
  explicit MemoryInput(std::span<const std::uint8_t> data) : data_(data) {}
  Result<std::span<const std::uint8_t>> next_chunk() override {
    auto piece = data_;
    data_ = {};
    return piece;
  }

 private:
  std::span<const std::uint8_t> data_;
};

}  // namespace orbin::zip
