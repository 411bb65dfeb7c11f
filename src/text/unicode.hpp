#pragma once
// Unicode case mapping and character properties, through ICU.
#include <string>
#include <string_view>

namespace orbin::unicode {

// Full lower-casing of UTF-8 text with the language-neutral rules (one character may become
// several). Ill-formed input bytes come out as U+FFFD.
std::string to_lower(std::string_view utf8);
// Whether every byte is ASCII (below 0x80).
bool is_ascii(std::string_view bytes);
// Writes `in` to `out` (as long) with A to Z lowered and every other byte kept, eight bytes at
// a time; the simple fold that leaves text outside ASCII alone.
void lower_ascii(std::string_view in, char* out);
// A character with A to Z lowered; every other character kept.
constexpr char32_t fold_ascii(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
constexpr char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
// `text` with A to Z lowered.
inline std::string lower_ascii(std::string_view text) {
  std::string out(text.size(), '\0');
  lower_ascii(text, out.data());
  return out;
}
// Whether the texts are the same with A to Z folded (and nothing else).
constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  return true;
}
// Full upper-casing likewise ("ß" becomes "SS").
std::string to_upper(std::string_view utf8);

// The White_Space property.
bool is_white_space(char32_t c);
// `utf8` without the White_Space characters at either end.
std::string_view trim_white_space(std::string_view utf8);
// The Alphabetic property, or a general category of the Number group (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

}  // namespace orbin::unicode
