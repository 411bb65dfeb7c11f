#include "text/lines.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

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

}  // namespace
}  // namespace orbin
