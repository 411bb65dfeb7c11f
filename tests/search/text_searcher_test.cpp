/*
 * Checks TextSearcher against a slower reference on thousands of small random inputs. Each round
 * draws a text and a query, gets the expected matches by running RE2 through line_by_line, and
 * trims them by the same per-line mode and limit that the search is given. Both sides become
 * tuples of line number, column and length, so order and position must agree as well as count.
 */
#include "search/text_searcher.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "support/line_matches.hpp"

namespace orbin {
namespace {

using testing::line_by_line;

TEST(TextSearcher, WholeTextPassesAgreeWithLineByLineOnRandomInputs) {
  // A fixed seed lets a failing round come back when the same build runs again.
  std::mt19937 rng(7);
  // Each multi-byte sequence is one whole piece, so joining pieces never leaves half a character
  // in a text or a literal query.
  const std::vector<std::string> pieces{"a",  "b",  "A", "B", "\xC3\xA9",     "\xC3\x89", " ",        ".", "\n",
                                        "\r", "ab", "k", "K", "\xE2\x84\xAA", "s",        "\xC5\xBF", "xY"};
  const std::vector<std::string> expressions{"a", "ab", "a.b", "^a", "b$", "\\bab", "a*", "", "[^a]+", "\\s", "a\\nb",
                                             "(?m)^b", ".", "\xC3\xA9", "b\\B", "(a|b)+$", "\\Aa", "a\\z", "A|\\r",
                                             "x?",
                                             // with a stretch every match holds
                                             "ab.*b", "(?i)ka", "s+k", "xY|xy", "[ab]b",
                                             "(?i)\xC3\xA9"
                                             "a",
                                             "k\\w", "(?i)s.", "a(b|B)", "^ab\\b", "(?i)xy$",
                                             "\xC5\xBF"
                                             "b"};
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
      // Gives 0 to 3 pieces; the query is empty only when both draws give 0, one time in twelve.
      for (int n = rng() % 3 + (rng() % 4 == 0 ? 0 : 1); n > 0; --n) query += pieces[rng() % pieces.size()];
    }
    auto searcher = TextSearcher::create(query, is_regex, case_sensitive);
    ASSERT_TRUE(searcher.has_value()) << query;
    RE2::Options options;
    options.set_case_sensitive(case_sensitive);
    // Quoting makes a literal query match only itself, so one RE2 reference serves both modes.
    RE2 reference(is_regex ? query : RE2::QuoteMeta(query), options);
    auto expected = line_by_line(text, reference);
    bool first_only = rng() % 4 == 0;
    if (first_only) {
      std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> firsts;
      // Comparing with the last kept line is enough only while the matches come in line order.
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
