#include "core/answer.hpp"

namespace orbin {

std::string bytes_to_json_text(const Bytes& bytes) {
  std::string out;
  out.reserve(bytes.size() * 4 + 2);
  out.push_back('[');
  char digits[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    unsigned v = bytes[i];
    int n = 0;
    if (v >= 100) digits[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) digits[n++] = static_cast<char>('0' + (v / 10) % 10);
    digits[n++] = static_cast<char>('0' + v % 10);
    out.append(digits, static_cast<std::size_t>(n));
  }
  out.push_back(']');
  return out;
}

std::string json_text(const Json& value) {
  // Strings are validated before they go in; replacement is the backstop for a missed one.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace orbin
