/*
 * Checks WordScanner against an RE2 pattern used as the reference: both must report the same
 * offsets and lengths on 5000 random lines, and the fixed seed repeats the same lines on each run.
 */
#include "index/words.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace orbin {
namespace {

TEST(WordScanner, AgreesWithTheWordPatternOnRandomLines) {
  WordScanner scanner;
  RE2 pattern("([a-zA-Z_][a-zA-Z0-9_]{2,})");
  std::mt19937 rng(99);
  // Bytes are picked singly, so the two bytes of the accented letter often come apart and give
  // invalid UTF-8.
  const std::string alphabet = "aZ_09 .-\xC3\xA9x1";
  for (int round = 0; round < 5000; ++round) {
    std::string line;
    for (int n = rng() % 24; n > 0; --n) line += alphabet[rng() % alphabet.size()];
    std::vector<std::pair<std::size_t, std::size_t>> expected, got;
    re2::StringPiece input(line), m;
    const char* base = line.data();
    while (RE2::FindAndConsume(&input, pattern, &m)) expected.emplace_back(m.data() - base, m.size());
    scanner.scan(line, [&](std::size_t offset, std::size_t length) { got.emplace_back(offset, length); });
    ASSERT_EQ(got, expected) << line;
  }
}

}  // namespace
}  // namespace orbin
