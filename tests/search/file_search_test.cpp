#include "search/file_search.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orbin {
namespace {

TEST(FuzzyNameScore, Table) {
  struct Case {
    std::string pattern, name;
    std::optional<std::int64_t> score;
  };
  const std::vector<Case> cases{
      {"ab", "ab.txt", 1096},
      {"", "anything.rs", 0},
      {"abc", "a_b_c", 2098},
      {"acb", "a_b_c", std::nullopt},
      {"AB", "ab.txt", 896},
      {"abcd", "abcd", 2500},
      {"mr", "main.rs", 1395},
      {"a", "a" + std::string(30, 'x'), 680},
      {"b", "1b", 199},
      {"b",
       "\xC3\xA9"
       "b",
       199},  // a letter outside ASCII is alphanumeric
      {"b",
       "\xE2\x86\x92"
       "b",
       699},               // an arrow is not
      {"ab", "aab", 899},  // greedy: the first a is taken and the run breaks
      {"\xC3\xA9", "\xC3\xA9.txt", 696},
      {"\xC3\xA9", "\xC3\x89.txt", std::nullopt},  // only A to Z fold
      {"abcd", "abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fuzzy_name_score(c.name, c.pattern), c.score) << c.pattern << " / " << c.name;
}

}  // namespace
}  // namespace orbin
