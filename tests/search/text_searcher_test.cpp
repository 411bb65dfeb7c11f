#include "search/text_searcher.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace orbin {
namespace {

// The matches of each line alone, found one after another: the definition that the whole-text
// passes must reproduce.
std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> line_by_line(const std::string& text, const RE2& re) {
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

TEST(TextSearcher, WholeTextPassesAgreeWithLineByLineOnRandomInputs) {
  std::mt19937 rng(7);
  const std::vector<std::string> pieces{"a",  "b",  "A", "B", "\xC3\xA9",     "\xC3\x89", " ",        ".", "\n",
                                        "\r", "ab", "k", "K", "\xE2\x84\xAA", "s",        "\xC5\xBF", "xY"};
  const std::vector<std::string> expressions{"a",    "ab",      "a.b",  "^a",    "b$",     "\\bab", "a*",
                                             "",     "[^a]+",   "\\s",  "a\\nb", "(?m)^b", ".",     "\xC3\xA9",
                                             "b\\B", "(a|b)+$", "\\Aa", "a\\z",  "A|\\r",  "x?"};
  int compared = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (int n = rng() % 40; n > 0; --n) text += pieces[rng() % pieces.size()];
    bool is_regex = rng() % 2;
    bool case_sensitive = rng() % 2;
    std::string query;
    if (is_regex) {
      query = expressions[rng() % expressions.size()];
    } else {
      for (int n = rng() % 3 + (rng() % 4 == 0 ? 0 : 1); n > 0; --n) query += pieces[rng() % pieces.size()];
    }
    auto searcher = TextSearcher::create(query, is_regex, case_sensitive);
    ASSERT_TRUE(searcher.has_value()) << query;
    RE2::Options options;
    options.set_case_sensitive(case_sensitive);
    RE2 reference(is_regex ? query : RE2::QuoteMeta(query), options);
    auto expected = line_by_line(text, reference);
    bool first_only = rng() % 4 == 0;
    if (first_only) {
      std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> firsts;
      for (const auto& m : expected)
        if (firsts.empty() || std::get<0>(firsts.back()) != std::get<0>(m)) firsts.push_back(m);
      expected = firsts;
    }
    std::size_t limit = rng() % 5 == 0 ? 3 : 1000;
    if (expected.size() > limit) expected.resize(limit);
    std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> got;
    searcher->search(
        text, limit, [&](const TextSearcher::Match& m) { got.emplace_back(m.line_number, m.column, m.length); },
        first_only ? TextSearcher::PerLine::FirstMatch : TextSearcher::PerLine::AllMatches);
    ASSERT_EQ(got, expected) << "query [" << query << "] regex " << is_regex << " cs " << case_sensitive << " text ["
                             << text << "]";
    ++compared;
  }
  EXPECT_EQ(compared, 3000);
}

}  // namespace
}  // namespace orbin
