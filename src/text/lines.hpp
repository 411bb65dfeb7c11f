#pragma once
// Text cut into lines: at each line feed, one carriage return right before a line feed removed;
// a line feed at the very end starts no further line, and a lone carriage return ends nothing.
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

namespace orbin {

// Calls `line(number, text)` for each line of `text`, numbers counting from 1, until it answers
// false.
template <class F>
void for_each_line(std::string_view text, F&& line) {
  std::size_t pos = 0, number = 0;
  while (pos < text.size()) {
    const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
    std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
    std::string_view text_line = text.substr(pos, end - pos);
    if (nl && !text_line.empty() && text_line.back() == '\r') text_line.remove_suffix(1);
    if (!line(++number, text_line)) return;
    pos = end + 1;
  }
}

// The number of line feeds in `text`, sixteen bytes at a time.
std::size_t count_line_feeds(std::string_view text);

// The lines of `text`.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace orbin
