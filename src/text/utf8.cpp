/*
 * Checks and decodes UTF-8, with one scanner, `step`, classifying the sequence at a position so
 * that strict validation, lossy decoding and code point decoding agree on where an invalid run
 * ends. Strict validation stops at the first bad sequence, while the decoders replace it with
 * U+FFFD and go on. The stream decoder carries an unfinished tail in `held_` from one piece to the
 * next, so the pieces must arrive in order, with `finish` called after the last.
 */
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace orbin::utf8 {
namespace {

struct Step {
  std::size_t length;  // bytes consumed: the whole code point, or the maximal invalid subpart
  bool valid;
  bool truncated;  // the input ended while the subpart could still have been completed
};

// Needs `pos` below `s.size()`, as the lead byte is read unchecked. The lead byte fixes how many
// bytes follow and narrows the range of the second one.
Step step(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {1, true, false};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // E0 80..9F would be an overlong form of a shorter sequence, and ED A0..BF would encode a
    // surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    // The same for four bytes: F0 80..8F is overlong, and F4 90 upwards would pass U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false, false};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) return {i, false, true};
    unsigned char b = byte(pos + i);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    // The offending byte is not consumed, since it may start a character: E2 41 gives length 1 and
    // the 'A' is read next.
    if (b < l || b > h) return {i, false, false};
  }
  return {need + 1, true, false};
}

}  // namespace

std::string Error::describe() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Error> validate(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Fast path over ASCII runs, which dominate source text: eight bytes at a time.
    while (pos + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + pos, 8);
      // A set top bit in any of the eight bytes means non-ASCII; the test is the same in either
      // byte order.
      if (word & 0x8080808080808080ULL) break;
      pos += 8;
    }
    while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) ++pos;
    if (pos == bytes.size()) break;
    Step st = step(bytes, pos);
    if (!st.valid) {
      Error e{pos, std::nullopt};
      if (!st.truncated) e.error_len = st.length;
      return e;
    }
    pos += st.length;
  }
  return std::nullopt;
}

std::size_t sequence_length(std::string_view bytes, std::size_t pos) {
  if (pos >= bytes.size()) return 0;
  Step st = step(bytes, pos);
  return st.valid ? st.length : 0;
}

char32_t next_code_point(std::string_view bytes, std::size_t& pos) {
  auto b0 = static_cast<unsigned char>(bytes[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  Step st = step(bytes, pos);
  if (!st.valid) {
    pos += st.length;
    return 0xFFFD;
  }
  // The shift leaves the lead byte's payload bits: for E2 82 AC the mask is 0x0F, giving 2, then
  // 0x82, then 0x20AC.
  char32_t c = b0 & (0x7F >> st.length);
  for (std::size_t i = 1; i < st.length; ++i) c = (c << 6) | (static_cast<unsigned char>(bytes[pos + i]) & 0x3F);
  pos += st.length;
  return c;
}

std::u32string decode_code_points(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) out.push_back(next_code_point(bytes, pos));
  return out;
}

std::string decode_lossy(std::string_view bytes) {
  if (is_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    Step st = step(bytes, pos);
    if (st.valid)
      out.append(bytes.substr(pos, st.length));
    else
      out.append("\xEF\xBF\xBD");
    pos += st.length;
  }
  return out;
}

namespace {

// Where an incomplete but still completable sequence starts at the end of `bytes`, or
// bytes.size() when the end is complete. A lead byte always starts a new subpart, so walking
// back over at most three continuation bytes finds the only candidate.
std::size_t incomplete_tail(std::string_view bytes) {
  std::size_t pos = bytes.size();
  for (int back = 0; back < 4 && pos > 0; ++back) {
    --pos;
    auto b = static_cast<unsigned char>(bytes[pos]);
    if (b >= 0x80 && b <= 0xBF) continue;
    // E2 82 at the end is held back, but E0 80 is not, because no further byte could make it
    // valid.
    if (b >= 0xC2 && b <= 0xF4 && step(bytes, pos).truncated) return pos;
    break;
  }
  return bytes.size();
}

}  // namespace

std::string StreamDecoder::decode(std::string_view piece) {
  std::string joined;
  std::string_view bytes = piece;
  if (!held_.empty()) {
    joined = std::move(held_);
    joined.append(piece);
    bytes = joined;
  }
  std::size_t tail = incomplete_tail(bytes);
  std::string out = decode_lossy(bytes.substr(0, tail));
  // `bytes` views `joined` or `piece`, not `held_`, so the tail can be copied here after the move
  // above.
  held_.assign(bytes.substr(tail));
  return out;
}

std::string StreamDecoder::finish() {
  std::string out = decode_lossy(held_);
  held_.clear();
  return out;
}

Result<void> require_valid(std::string_view bytes) {
  if (!is_valid(bytes)) return fail(std::string(kStreamNotUtf8));
  return {};
}

}  // namespace orbin::utf8
