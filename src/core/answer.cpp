#include "core/answer.hpp"

#include <array>
#include <cstring>

namespace orbin {

namespace {

// Each byte value's decimal text followed by a comma, padded to four characters.
struct ByteText {
  char text[4];
  std::uint8_t length;
};

constexpr std::array<ByteText, 256> kByteTexts = [] {
  std::array<ByteText, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    ByteText& t = table[v];
    std::uint8_t n = 0;
    if (v >= 100) t.text[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) t.text[n++] = static_cast<char>('0' + (v / 10) % 10);
    t.text[n++] = static_cast<char>('0' + v % 10);
    t.text[n++] = ',';
    t.length = n;
  }
  return table;
}();

}  // namespace

std::string bytes_to_json_text(const Bytes& bytes) {
  if (bytes.empty()) return "[]";
  // Four characters at most per byte, plus the brackets; every copy writes all four.
  std::string out(bytes.size() * 4 + 2, '\0');
  char* w = out.data();
  *w++ = '[';
  for (std::uint8_t b : bytes) {
    std::memcpy(w, kByteTexts[b].text, 4);
    w += kByteTexts[b].length;
  }
  w[-1] = ']';  // over the last comma
  out.resize(static_cast<std::size_t>(w - out.data()));
  return out;
}

std::string json_text(const Json& value) {
  // Strings are validated before they go in; replacement is the backstop for a missed one.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace orbin
