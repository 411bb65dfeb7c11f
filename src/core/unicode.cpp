/*
 * Changes case, trims and classifies text by Unicode rules, using ICU wherever plain ASCII tests
 * do not suffice. Case mapping uses the root locale, so the result does not vary with the user's
 * language.
 */
#include "core/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "core/utf8.hpp"

namespace orbin::unicode {

std::string to_lower(std::string_view utf8) {
  bool ascii = true;
  for (char c : utf8) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  if (ascii) {
    // Most names are ASCII; their lower case needs no trip through UTF-16.
    out.reserve(utf8.size());
    for (char c : utf8) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // Maps the string as a whole because context can matter: a capital sigma at the end of a word
  // gets the final form.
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
  // These starting values are the reverse of a range, so text without a non-space character fails
  // the test at the end and gives an empty view.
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
  // Setting bit 0x20 folds ASCII capitals onto small letters: 'Q' (0x51) becomes 'q' (0x71).
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  auto u = static_cast<UChar32>(c);
  // The number mask covers letter-like and other numbers as well as decimal digits, so '½' counts.
  return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(u) & U_GC_N_MASK) != 0;
}

}  // namespace orbin::unicode
