/*
 * Runs one table of names through stays_inside twice, by default and with Dots::Anywhere.
 */
#include "text/path_check.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orbin {
namespace {

TEST(StaysInside, RefusesARootAndAParentStepOrWithAnywhereAnyTwoDots) {
  struct Case {
    std::string name;
    // By default only a component of exactly two dots is a parent step, so a..b and ... pass.
    bool as_step;
    // Two dots in a row refuse the name wherever they stand.
    bool anywhere;
  };
  const Case cases[] = {
      {"a/b", true, true},    {"./a", true, true},   {"", true, true},         {"/a", false, false},
      {"\\a", false, false},  {"..", false, false},  {"a/../b", false, false}, {"a\\..\\b", false, false},
      {"a/..", false, false}, {"a..b", true, false}, {"...", true, false},     {"x/..y/z", true, false},
      {"C:/a", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stays_inside(c.name), c.as_step) << c.name;
    EXPECT_EQ(stays_inside(c.name, Dots::Anywhere), c.anywhere) << c.name;
  }
}

}  // namespace
}  // namespace orbin
