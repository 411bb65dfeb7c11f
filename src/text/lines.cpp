#include "text/lines.hpp"

#include <cstdint>

namespace orbin {

std::size_t count_line_feeds(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kLows = 0x7F7F7F7F7F7F7F7Full;
  std::size_t count = 0, i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    w ^= kOnes * '\n';
    // The high bit of each byte that is zero, and nothing else (no carry crosses a byte).
    std::uint64_t zero = ~(((w & kLows) + kLows) | w) & ~kLows;
    count += static_cast<std::size_t>(((zero >> 7) * kOnes) >> 56);
  }
  for (; i < text.size(); ++i) count += text[i] == '\n';
  return count;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::size_t, std::string_view line) {
    lines.push_back(line);
    return true;
  });
  return lines;
}

}  // namespace orbin
