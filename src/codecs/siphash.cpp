/*
 * Computes a keyed 64-bit hash over bytes fed in pieces of arbitrary size. Updates gather bytes
 * into little-endian 8-byte words and mix each full word into the four-word state, keeping up to 7
 * bytes back. Finishing works on a copy, so more data may follow.
 */
#include "codecs/siphash.hpp"

#include <bit>

namespace orbin {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

}  // namespace

SipHash13::SipHash13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHash13::compress(std::uint64_t m) {
  State s{v0_, v1_, v2_, v3_ ^ m};
  s.round();
  v0_ = s.v0 ^ m;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHash13::update(std::span<const std::uint8_t> data) {
  length_ += data.size();
  std::size_t i = 0;
  // Completes a word left open by an earlier call; otherwise the split between calls would change
  // the hash.
  while (tail_len_ != 0 && i < data.size()) {
    tail_ |= std::uint64_t{data[i++]} << (8 * tail_len_);
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  for (; i + 8 <= data.size(); i += 8) {
    std::uint64_t m = 0;
    for (int b = 7; b >= 0; --b) m = (m << 8) | data[i + b];
    compress(m);
  }
  for (; i < data.size(); ++i) tail_ |= std::uint64_t{data[i]} << (8 * tail_len_++);
}

std::uint64_t SipHash13::finish() const {
  // The length's low byte fills the top byte, which at most 7 pending bytes leave free.
  const std::uint64_t b = (length_ << 56) | tail_;
  State s{v0_, v1_, v2_, v3_ ^ b};
  s.round();
  s.v0 ^= b;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace orbin
