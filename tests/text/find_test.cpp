#include "text/find.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/cpu_features.hpp"
#include "text/unicode.hpp"

namespace orbin {
namespace {

TEST(FindLiteral, AgreesWithASearchOfTheLoweredTextOnRandomInputs) {
  // Texts long enough for many sixteen- and thirty-two-byte steps and a tail, made of bytes that differ from
  // letters only in the bit that folding sets (@ [ ` { and their neighbours) and bytes
  // outside ASCII, with needles cut from them at every place and length.
  // Once with the wide loops where the processor has them, once with the baseline's.
  for (bool baseline : {false, true}) {
    refuse_wide_loops(baseline);
    std::mt19937 rng(5);
    const std::string alphabet = "aAbBzZ@[`{_ 0\n\xC3\xA9\xE2\x84\xAA\x80\xFF";
    int found = 0;
    for (int round = 0; round < 400; ++round) {
      std::string text;
      for (int n = rng() % 150; n > 0; --n) text += alphabet[rng() % alphabet.size()];
      const std::string lowered = unicode::lower_ascii(text);
      for (int k = 0; k < 8; ++k) {
        std::size_t at = text.empty() ? 0 : rng() % text.size();
        std::string needle = text.substr(at, 1 + rng() % 6);
        if (rng() % 4 == 0) needle += alphabet[rng() % alphabet.size()];  // often absent
        for (bool fold : {false, true}) {
          std::string looked_for = fold ? unicode::lower_ascii(needle) : needle;
          std::size_t expected = (fold ? lowered : text).find(looked_for);
          EXPECT_EQ(find_literal(text, looked_for, fold), expected) << text << " / " << looked_for << " " << fold;
          found += expected != std::string::npos;
        }
      }
    }
    EXPECT_GT(found, 3000);
    EXPECT_EQ(find_literal("abc", "", true), 0u);
    EXPECT_EQ(find_literal("ab", "abc", false), std::string::npos);
  }
  refuse_wide_loops(false);
}

}  // namespace
}  // namespace orbin
