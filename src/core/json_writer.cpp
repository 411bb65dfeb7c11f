#include "core/json_writer.hpp"

#include <array>

namespace orbin {
namespace {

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

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Sized first, then written through a pointer: terminal output escapes every other byte,
  // and appending piece by piece showed in its profile.
  std::size_t size = s.size() + 2;
  for (char ch : s) {
    char escape = kEscapes[static_cast<unsigned char>(ch)];
    if (escape != 0) size += escape == 'u' ? 5 : 1;
  }
  std::size_t start = out.size();
  out.resize(start + size);
  char* p = out.data() + start;
  *p++ = '"';
  for (char ch : s) {
    char escape = kEscapes[static_cast<unsigned char>(ch)];
    if (escape == 0) {
      *p++ = ch;
      continue;
    }
    *p++ = '\\';
    if (escape != 'u') {
      *p++ = escape;
      continue;
    }
    auto c = static_cast<unsigned char>(ch);
    *p++ = 'u';
    *p++ = '0';
    *p++ = '0';
    *p++ = kHex[c >> 4];
    *p++ = kHex[c & 15];
  }
  *p = '"';
}

}  // namespace orbin
