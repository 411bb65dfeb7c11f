#include "core/json_writer.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace orbin {
namespace {

// Whether any of the eight bytes of `w` must be escaped: a control character, '"' or '\'.
// (The usual test for a byte below a bound or equal to a value, all eight bytes at once.)
bool needs_escape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  std::uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
  std::uint64_t found =
      (((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighs;
  return found != 0;
}

// What each byte becomes inside a string: 0 copied as it is, 'u' as \u00XX, else \ and that.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['"'] = '"';
  table['\\'] = '\\';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  return table;
}();

// Calls `plain(i)` for each run of eight bytes from `i` that needs no escape and `one(i)` for
// every other byte. Lines are mostly plain text and pass eight bytes at a time; a word that holds
// an escape goes byte by byte, as does terminal output, which escapes every other byte.
template <class Plain, class One>
void scan(std::string_view s, Plain plain, One one) {
  std::size_t i = 0;
  while (i + 8 <= s.size()) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (!needs_escape(w)) {
      plain(i);
      i += 8;
      continue;
    }
    for (std::size_t end = i + 8; i < end; ++i) one(i);
  }
  for (; i < s.size(); ++i) one(i);
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Sized first, then written through a pointer: appending piece by piece showed in profiles.
  std::size_t size = s.size() + 2;
  scan(
      s, [](std::size_t) {},
      [&](std::size_t i) {
        char escape = kEscapes[static_cast<unsigned char>(s[i])];
        if (escape != 0) size += escape == 'u' ? 5 : 1;
      });
  std::size_t start = out.size();
  out.resize(start + size);
  char* p = out.data() + start;
  *p++ = '"';
  scan(
      s,
      [&](std::size_t i) {
        std::memcpy(p, s.data() + i, 8);
        p += 8;
      },
      [&](std::size_t i) {
        char ch = s[i];
        char escape = kEscapes[static_cast<unsigned char>(ch)];
        if (escape == 0) {
          *p++ = ch;
          return;
        }
        *p++ = '\\';
        if (escape != 'u') {
          *p++ = escape;
          return;
        }
        auto c = static_cast<unsigned char>(ch);
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 15];
      });
  *p = '"';
}

}  // namespace orbin
