/*
 * Validates and decodes UTF-8 around step, which classifies the sequence at one offset. The other
 * functions use its length to move on or its flags to report an error. It consumes at least one
 * byte even for bad input, so the loops end. It reads the byte at `pos` unchecked, so
 * next_code_point needs `pos` inside the input, whereas sequence_length tests for that itself.
 */
#include "core/utf8.hpp"

#include <fmt/format.h>

namespace orbin::utf8 {
namespace {

struct Step {
  std::size_t length;  // bytes consumed: the whole code point, or the maximal invalid subpart
  bool valid;
  bool truncated;  // the input ended while the subpart could still have been completed
};

Step step(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {1, true, false};
  std::size_t need = 0;
  // Bounds for the second byte only. The narrower ones exclude overlong forms (E0 80, F0 80),
  // surrogates (ED A0) and values above U+10FFFF (F4 90).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A continuation byte, C0, C1 or F5 to FF cannot start a sequence.
    return {1, false, false};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) return {i, false, true};
    unsigned char b = byte(pos + i);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    // The offending byte is not consumed, as it may start the next sequence: E2 82 41 gives length
    // 2, and 41 is then read as 'A'.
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
    // Fast path over ASCII runs, which dominate source text.
    while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) ++pos;
    if (pos == bytes.size()) break;
    Step st = step(bytes, pos);
    if (!st.valid) {
      Error e{pos, std::nullopt};
      // Left empty when the input just stops early, so a caller can tell an unfinished sequence
      // from a wrong one.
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

CodePoint next_code_point(std::string_view bytes, std::size_t pos) {
  Step st = step(bytes, pos);
  if (!st.valid) return {U'\uFFFD', st.length};
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[pos + i])); };
  switch (st.length) {
    case 1: return {b(0), 1};
    case 2: return {((b(0) & 0x1F) << 6) | (b(1) & 0x3F), 2};
    // For E2 82 AC: 0x2000 | 0x80 | 0x2C is U+20AC.
    case 3: return {((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
    default: return {((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
  }
}

std::u32string decode_code_points(std::string_view bytes) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is an upper bound.
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    CodePoint cp = next_code_point(bytes, pos);
    out.push_back(cp.value);
    pos += cp.length;
  }
  return out;
}

std::string decode_lossy(std::string_view bytes) {
  if (is_valid(bytes)) return std::string(bytes);
  std::string out;
  // A replacement takes three bytes and may stand for a single one, so the result can outgrow the
  // input.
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

}  // namespace orbin::utf8
