#pragma once
// Test support: the matches of an expression in a text, each line alone, as the searches must
// find them.
#include <re2/re2.h>

#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace orbin::testing {

// The lines of `text`, cut as the searches cut them.
inline std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// The matches of each line alone, found one after another: the definition that the whole-text
// passes must reproduce.
inline std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> line_by_line(const std::string& text,
                                                                                   const RE2& re) {
  std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> out;
  std::size_t number = 0, start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    ++number;
    std::size_t pos = 0;
    std::optional<std::size_t> last;
    re2::StringPiece piece(line);
    while (pos <= line.size()) {
      re2::StringPiece m;
      if (!re.Match(piece, pos, line.size(), RE2::UNANCHORED, &m, 1)) break;
      std::size_t s = m.data() - line.data(), e = s + m.size();
      if (s == e) {
        std::size_t step = 1;
        while (e + step < line.size() && (static_cast<unsigned char>(line[e + step]) & 0xC0) == 0x80) ++step;
        pos = e + step;
        if (last == e) continue;
      } else {
        pos = e;
      }
      last = e;
      out.emplace_back(number, s, e - s);
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace orbin::testing
