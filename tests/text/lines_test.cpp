#include "text/lines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/cpu_features.hpp"

#include "core/cpu_features.hpp"

namespace orbin {
namespace {

TEST(TextLines, IterationCutsAfterLfOnly) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(split_lines(""), Lines{});
  EXPECT_EQ(split_lines("a\nb"), (Lines{"a", "b"}));
  EXPECT_EQ(split_lines("a\nb\n"), (Lines{"a", "b"}));
  EXPECT_EQ(split_lines("\n\n"), (Lines{"", ""}));
  EXPECT_EQ(split_lines("a\r\r\nb\r"), (Lines{"a\r", "b\r"})) << "one CR before LF goes; a trailing CR stays";
  EXPECT_EQ(split_lines("a\rb"), (Lines{"a\rb"}));
}

TEST(TextLines, LineFeedsAreCountedInEveryPosition) {
  // Line feeds and their neighbours in every byte of a word, and bytes that differ from a
  // line feed only in their high bits.
  // Once with the wide loops where the processor has them, once with the baseline's.
  for (bool baseline : {false, true}) {
    refuse_wide_loops(baseline);
    std::mt19937 rng(5);
    const char bytes[] = {'\n', 'a', '\x0B', '\x8A', '\x09', '\0', '\xFF'};
    for (int round = 0; round < 2000; ++round) {
      std::string s;
      for (int n = rng() % 80; n > 0; --n) s += bytes[rng() % sizeof bytes];
      EXPECT_EQ(count_line_feeds(s), static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'))) << s;
    }
    // Long texts, around the lengths where the counts kept per byte column are summed, and one
    // of line feeds alone.
    for (std::size_t size : {4079u, 4080u, 4081u, 4096u, 8159u, 8160u, 8161u, 16320u, 16353u, 20000u}) {
      std::string s;
      for (std::size_t i = 0; i < size; ++i) s += bytes[rng() % sizeof bytes];
      EXPECT_EQ(count_line_feeds(s), static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'))) << size;
      EXPECT_EQ(count_line_feeds(std::string(size, '\n')), size);
    }
  }
  refuse_wide_loops(false);
}

}  // namespace
}  // namespace orbin
