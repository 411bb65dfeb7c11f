/*
 * Turns a DEFLATE or Deflate64 bit stream into bytes, stopping and resuming wherever the caller's
 * buffer runs out. read() hands over to decode_some(), a loop over a phase that start_block() sets
 * from each block header and that goes back to Header when the block ends. Bits come from the
 * input through need() and bits(), and decode() walks the Huffman tables that build() makes.
 * Progress, even a half-finished copy, is kept in members, so later calls must go on with the same
 * input.
 */
#include "codecs/zip/inflate64.hpp"

namespace orbin::zip {
namespace {

constexpr unsigned kMaxBits = 15;
constexpr std::uint32_t kWindowMask = 0xFFFF;  // 64 KiB covers both variants' distances

// Thrown inside the decoder and turned into the call's error at its boundary.
struct DecodeFailure {
  std::string text;
};

// Indexed by length symbol minus 257. Symbol 266 gives index 9, base 13 with one extra bit, so a
// length of 13 or 14.
constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint32_t kDistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                         49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                         2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The block header sends the lengths of the code length code in this order; symbols beyond the
// number sent keep length 0.
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Canonical code from code lengths. Answers the codes left unused: negative for an
// over-subscribed set, positive for an incomplete one.
int build(Inflater::Huffman& h, const std::uint8_t* lengths, unsigned n) {
  // lit_ and dist_ are rebuilt for each dynamic block, so the old counts must go first.
  h.count.fill(0);
  for (unsigned s = 0; s < n; ++s) h.count[lengths[s]]++;
  if (h.count[0] == n) return 0;  // no codes: complete, but decoding will fail
  // Codes still free at the current length: doubled by each further bit, less the codes taken.
  // Lengths {2, 1, 3, 3} give 1, 1, 0, a complete set; three codes of one bit give -1.
  int left = 1;
  for (unsigned len = 1; len <= kMaxBits; ++len) {
    left <<= 1;
    left -= h.count[len];
    if (left < 0) return left;
  }
  // offs[len] is where the symbols of that length start in h.symbol. For {2, 1, 3, 3} the starts
  // are 0, 1 and 2, and the symbols come out as 1, 0, 2, 3: by length, then by value, the order
  // decode() relies on.
  std::array<std::uint16_t, kMaxBits + 1> offs{};
  for (unsigned len = 1; len < kMaxBits; ++len) offs[len + 1] = offs[len] + h.count[len];
  h.symbol.assign(n, 0);
  for (unsigned s = 0; s < n; ++s)
    if (lengths[s] != 0) h.symbol[offs[lengths[s]]++] = static_cast<std::uint16_t>(s);
  return left;
}

// Symbols 286 and 287 are there only to make the literal code complete; decode_some() rejects
// them, and distance codes 30 and 31 in plain DEFLATE.
Inflater::Huffman fixed_table(bool literals) {
  std::uint8_t lengths[288];
  unsigned n = literals ? 288 : 32;
  for (unsigned s = 0; s < n; ++s) {
    if (!literals)
      lengths[s] = 5;
    else if (s < 144)
      lengths[s] = 8;
    else if (s < 256)
      lengths[s] = 9;
    else if (s < 280)
      lengths[s] = 7;
    else
      lengths[s] = 8;
  }
  Inflater::Huffman h;
  build(h, lengths, n);
  return h;
}

}  // namespace

Inflater::Inflater(Variant variant) : variant_(variant), window_(kWindowMask + 1) {}

// Stops loading as soon as n bits are there, so fewer than 8 are left over after bits(n).
void Inflater::need(unsigned n) {
  while (bitcnt_ < n) {
    while (chunk_.empty()) {
      auto next = input_->next_chunk();
      if (!next) throw DecodeFailure{next.error()};
      // An empty chunk is the end of the input, and bits are asked for only while a block still
      // needs them.
      if (next->empty()) throw DecodeFailure{"unexpected end of file"};
      chunk_ = *next;
    }
    bitbuf_ |= std::uint64_t{chunk_.front()} << bitcnt_;
    chunk_ = chunk_.subspan(1);
    bitcnt_ += 8;
  }
}

std::uint32_t Inflater::bits(unsigned n) {
  if (n == 0) return 0;
  need(n);
  auto v = static_cast<std::uint32_t>(bitbuf_ & ((std::uint64_t{1} << n) - 1));
  bitbuf_ >>= n;
  bitcnt_ -= n;
  return v;
}

// Codes are sent most significant bit first, so they are read one bit at a time.
int Inflater::decode(const Huffman& h) {
  // `first` is the lowest code of the current length and `index` the place of its symbol. With
  // symbols 1, 0, 2, 3 from lengths {2, 1, 3, 3}, the bits 1, 0 miss the single one-bit code, then
  // match at length 2 with code 2, first 2 and index 1, giving symbol 0.
  int code = 0, first = 0, index = 0;
  for (unsigned len = 1; len <= kMaxBits; ++len) {
    code |= static_cast<int>(bits(1));
    int count = h.count[len];
    if (code - count < first) return h.symbol[index + (code - first)];
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  return -1;
}

void Inflater::read_dynamic_tables() {
  const unsigned nlen = bits(5) + 257, ndist = bits(5) + 1, ncode = bits(4) + 4;
  const unsigned max_dist = variant_ == Variant::Deflate64 ? 32 : 30;
  // This also keeps the lengths array large enough: nlen as read can reach 288.
  if (nlen > 286 || ndist > max_dist) throw DecodeFailure{"too many length or distance symbols"};

  std::uint8_t lengths[286 + 32] = {};
  for (unsigned i = 0; i < ncode; ++i) lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(bits(3));
  Huffman code_lengths;
  // A set without codes passes here, as build() answers 0 for it, but the first decode() then
  // fails.
  if (build(code_lengths, lengths, 19) != 0) throw DecodeFailure{"invalid code lengths set"};

  std::fill(std::begin(lengths), std::end(lengths), 0);
  // Both tables are sent as one sequence, so a repeat may run from the literal lengths into the
  // distance lengths.
  for (unsigned i = 0; i < nlen + ndist;) {
    int sym = decode(code_lengths);
    if (sym < 0) throw DecodeFailure{"invalid code lengths set"};
    if (sym < 16) {
      lengths[i++] = static_cast<std::uint8_t>(sym);
      continue;
    }
    std::uint8_t value = 0;
    unsigned repeat;
    if (sym == 16) {
      if (i == 0) throw DecodeFailure{"invalid bit length repeat"};
      value = lengths[i - 1];
      repeat = 3 + bits(2);
    } else if (sym == 17) {
      repeat = 3 + bits(3);
    } else {
      repeat = 11 + bits(7);
    }
    if (i + repeat > nlen + ndist) throw DecodeFailure{"invalid bit length repeat"};
    while (repeat--) lengths[i++] = value;
  }
  if (lengths[256] == 0) throw DecodeFailure{"invalid code -- missing end-of-block"};

  // An incomplete code is allowed only when it is a single code of one bit.
  int left = build(lit_, lengths, nlen);
  if (left < 0 || (left > 0 && nlen - lit_.count[0] != 1)) throw DecodeFailure{"invalid literal/lengths set"};
  left = build(dist_, lengths + nlen, ndist);
  if (left < 0 || (left > 0 && ndist - dist_.count[0] != 1)) throw DecodeFailure{"invalid distances set"};
}

void Inflater::start_block() {
  // The flag was read with the previous header, so it takes effect only after that block's data.
  if (last_block_) {
    phase_ = Phase::Done;
    return;
  }
  last_block_ = bits(1) == 1;
  switch (bits(2)) {
    case 0: {
      // Stored: skip to the byte boundary, then LEN and its complement.
      bits(bitcnt_ & 7);
      // Since need() leaves no whole byte unused, the buffer is now empty and LEN starts at the
      // next input byte.
      const std::uint32_t len = bits(16), nlen = bits(16);
      if (len != (~nlen & 0xFFFF)) throw DecodeFailure{"invalid stored block lengths"};
      stored_left_ = len;
      phase_ = Phase::Stored;
      return;
    }
    case 1: {
      static const Huffman fixed_lit = fixed_table(true), fixed_dist = fixed_table(false);
      lit_ = fixed_lit;
      dist_ = fixed_dist;
      phase_ = Phase::Codes;
      return;
    }
    case 2:
      read_dynamic_tables();
      phase_ = Phase::Codes;
      return;
    default:
      throw DecodeFailure{"invalid block type"};
  }
}

std::size_t Inflater::decode_some(std::span<std::uint8_t> out) {
  std::size_t n = 0;
  // Output also goes to the window, because a later call has another buffer but may copy from
  // these bytes.
  const auto emit = [&](std::uint8_t b) {
    window_[total_out_ & kWindowMask] = b;
    ++total_out_;
    out[n++] = b;
  };
  while (n < out.size()) {
    if (copy_len_ != 0) {
      while (copy_len_ != 0 && n < out.size()) {
        // Going byte by byte lets a copy overlap its own output: distance 1 repeats the last byte.
        // The source is read before emit() writes, which matters at distance 65536, where both are
        // the same slot.
        emit(window_[(total_out_ - copy_dist_) & kWindowMask]);
        --copy_len_;
      }
      continue;
    }
    switch (phase_) {
      case Phase::Done:
        return n;
      case Phase::Header:
        start_block();
        break;
      case Phase::Stored:
        if (stored_left_ == 0) {
          phase_ = Phase::Header;
          break;
        }
        emit(static_cast<std::uint8_t>(bits(8)));
        --stored_left_;
        break;
      case Phase::Codes: {
        int sym = decode(lit_);
        if (sym < 0) throw DecodeFailure{"invalid literal/length code"};
        if (sym < 256) {
          emit(static_cast<std::uint8_t>(sym));
          break;
        }
        if (sym == 256) {
          phase_ = Phase::Header;
          break;
        }
        const unsigned index = static_cast<unsigned>(sym) - 257;
        if (index >= 29) throw DecodeFailure{"invalid literal/length code"};
        std::uint32_t length;
        if (index == 28 && variant_ == Variant::Deflate64)
          length = 3 + bits(16);
        else
          length = kLengthBase[index] + bits(kLengthExtra[index]);
        const int dsym = decode(dist_);
        const int max_dist = variant_ == Variant::Deflate64 ? 32 : 30;
        if (dsym < 0 || dsym >= max_dist) throw DecodeFailure{"invalid distance code"};
        // Code 31 gives at most 49153 + 16383 = 65536, exactly the window.
        const std::uint32_t dist = kDistBase[dsym] + bits(kDistExtra[dsym]);
        if (dist > total_out_) throw DecodeFailure{"invalid distance too far back"};
        copy_len_ = length;
        copy_dist_ = dist;
        break;
      }
    }
  }
  return n;
}

Result<std::size_t> Inflater::read(std::span<std::uint8_t> out, ChunkInput& input) {
  // A failure may leave a symbol half read, so decoding cannot resume.
  if (!failure_.empty()) return fail(failure_);
  input_ = &input;
  try {
    return decode_some(out);
  } catch (const DecodeFailure& f) {
    failure_ = f.text;
    return fail(failure_);
  }
}

}  // namespace orbin::zip
