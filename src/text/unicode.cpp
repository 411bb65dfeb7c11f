/*
 * Lower-cases, upper-cases, trims and classifies UTF-8 text. Lower-casing takes a byte-wise path
 * when the whole text is ASCII and otherwise converts to UTF-16 for ICU and back, as upper-casing
 * does for any text. The root locale keeps results independent of the user's language.
 */
#include "text/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "text/utf8.hpp"

namespace orbin::unicode {

bool is_ascii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void lower_ascii(std::string_view in, char* out) {
  const char* p = in.data();
  const std::size_t n = in.size();
  std::size_t i = 0;
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::memcpy(&x, p + i, 8);
    // Per byte: below 0x80, at least 'A' and not above 'Z' gets 0x20 added.
    std::uint64_t low7 = x & ~kHigh;
    // Both sums stay within their byte (at most 0x7F + 0x3F), so nothing carries into the
    // neighbour. The high bit turns on from 'A' in the first and from '[' in the second: 'Z' gives
    // 0x99 and 0x7F, '[' gives 0x9A and 0x80.
    std::uint64_t at_least_a = low7 + kOnes * (0x80 - 'A');
    std::uint64_t above_z = low7 + kOnes * (0x7F - 'Z');
    // The two high bits differ just for A to Z; ~x rules out bytes that were 0x80 or more.
    std::uint64_t upper = ~x & (at_least_a ^ above_z) & kHigh;
    // 0x80 shifted right by two is 0x20, the distance between the cases.
    x |= upper >> 2;
    std::memcpy(out + i, &x, 8);
  }
  for (; i < n; ++i) out[i] = p[i] >= 'A' && p[i] <= 'Z' ? static_cast<char>(p[i] + 32) : p[i];
}

std::string to_lower(std::string_view utf8) {
  std::string out;
  if (is_ascii(utf8)) {
    // Most names are ASCII; their lower case needs no trip through UTF-16.
    out.resize(utf8.size());
    lower_ascii(utf8, out.data());
    return out;
  }
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  text.toUTF8String(out);
  return out;
}

std::string to_upper(std::string_view utf8) {
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  text.toUpper(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trim_white_space(std::string_view utf8) {
  // Starting with begin past end makes text that is empty or all white space fall through to the
  // empty view.
  std::size_t begin = utf8.size(), end = 0;
  for (std::size_t pos = 0; pos < utf8.size();) {
    std::size_t at = pos;
    if (!is_white_space(utf8::next_code_point(utf8, pos))) {
      begin = std::min(begin, at);
      end = pos;
    }
  }
  return begin < end ? utf8.substr(begin, end - begin) : std::string_view();
}

bool is_alphanumeric(char32_t c) {
  // Setting bit 0x20 folds A to Z onto a to z, so one range test covers both cases.
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  auto u = static_cast<UChar32>(c);
  return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(u) & U_GC_N_MASK) != 0;
}

}  // namespace orbin::unicode
