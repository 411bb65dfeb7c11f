/*
 * Pins down the glob dialect from three sides: a table of patterns and paths with verdicts,
 * written-out tests of errors, sets, long patterns and ill-formed UTF-8, and a random comparison
 * with std::regex. The table runs through both glob_match and a one-pattern set, which holds the
 * two to the same answers. For the random comparison, reference_regex translates a pattern into an
 * ECMAScript expression; it presumes a well-formed pattern, so Glob::compile has to accept the
 * pattern first.
 */
#include "text/glob.hpp"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

namespace orbin::glob {
namespace {

// A false verdict covers two outcomes alike: a valid pattern that does not match the path, and a
// pattern that does not compile. CompileErrorsNameTheFault tells the second apart.
struct MatchCase {
  std::string pattern;
  std::string path;
  bool expected;
};

class GlobMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(GlobMatchTest, MatchesWholePath) {
  const auto& c = GetParam();
  EXPECT_EQ(glob_match(c.pattern, c.path), c.expected) << c.pattern << " vs " << c.path;
  // A set of one pattern agrees with the pattern alone.
  auto set = compile_skipping_invalid({c.pattern});
  EXPECT_EQ(set.matches(c.path), c.expected) << c.pattern << " vs " << c.path << " (set)";
}

// Byte strings are split after a hex escape when a hex digit follows, because the escape would
// otherwise swallow it: \xA9 followed directly by c would be read as one escape.
INSTANTIATE_TEST_SUITE_P(
    Dialect, GlobMatchTest,
    ::testing::Values(
        // A star crosses separators; case counts.
        MatchCase{"*.rs", "src/main.rs", true}, MatchCase{"*.rs", "main.RS", false}, MatchCase{"*.rs", "main.rs", true},
        MatchCase{"*", "", true}, MatchCase{"*", "a/b\\c", true}, MatchCase{"a*b*c", "abc", true},
        MatchCase{"a*b*c", "a/x/b/y/c", true}, MatchCase{"a*b*c", "acb", false},
        // Either separator in the pattern matches either in the path.
        MatchCase{"src/*.rs", "src\\main.rs", true}, MatchCase{"src\\*.rs", "src/main.rs", true},
        MatchCase{"src/*.rs", "/home/src/main.rs", false},
        // `?` is one character, separators and multi-byte characters included.
        MatchCase{"a?c", "abc", true}, MatchCase{"a?c", "a/c", true}, MatchCase{"a?c", "ac", false},
        MatchCase{"a?c",
                  "a\xC3\xA9"
                  "c",
                  true},
        MatchCase{"??", "\xE2\x82\xAC", false},
        // Double stars as whole components.
        MatchCase{"**/x.txt", "x.txt", true}, MatchCase{"**/x.txt", "a/b/x.txt", true},
        MatchCase{"**/x.txt", "a/bx.txt", false}, MatchCase{"**/**/x.txt", "x.txt", true},
        MatchCase{"**/**/x.txt", "a/x.txt", true}, MatchCase{"a/**/b", "a/b", true},
        MatchCase{"a/**/b", "a/x/y/b", true}, MatchCase{"a/**/b", "ab", false}, MatchCase{"a/**", "a/x/y", true},
        MatchCase{"a/**", "a", false}, MatchCase{"**", "anything/at/all", true},
        MatchCase{"**/node_modules/**", "w/node_modules/p/i.js", true},
        MatchCase{"**/node_modules/**", "node_modules/x", true}, MatchCase{"**\\*.c", "a\\b\\c.c", true},
        // Bracket expressions.
        MatchCase{"[abc].txt", "b.txt", true}, MatchCase{"[abc].txt", "d.txt", false},
        MatchCase{"[!abc].txt", "d.txt", true}, MatchCase{"[!abc].txt", "a.txt", false},
        MatchCase{"[a-c]x", "bx", true}, MatchCase{"[a-c]x", "dx", false}, MatchCase{"[]]", "]", true},
        MatchCase{"[]a]", "a", true}, MatchCase{"[!]]", "]", false}, MatchCase{"[!]]", "x", true},
        MatchCase{"[a-]", "-", true}, MatchCase{"[-a]", "-", true}, MatchCase{"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},
        MatchCase{"[!a]", "\xC3\xA9", true}, MatchCase{"[*?]", "*", true}, MatchCase{"[*?]", "x", false},
        // No escape: a backslash is a separator.
        MatchCase{"a\\*", "a/xyz", true}, MatchCase{"a\\*", "a*", false},
        // A leading dot needs no literal match; other characters are literal.
        MatchCase{"*rc", ".bashrc", true}, MatchCase{"{a,b}", "{a,b}", true}, MatchCase{"{a,b}", "a", false},
        MatchCase{"(x)+", "(x)+", true},
        // Patterns that do not compile match nothing.
        MatchCase{"[abc", "a", false}, MatchCase{"***", "abc", false}, MatchCase{"a**", "abc", false},
        MatchCase{"**a", "xa", false}, MatchCase{"a/**b", "a/b", false}, MatchCase{"[!", "!", false}));

TEST(Glob, CompileErrorsNameTheFault) {
  struct Case {
    std::string pattern;
    std::string message;
  };
  // In x[] the bracket right after the opening one is a member of the set, so no closing one is
  // left and the pattern counts as unclosed.
  for (const Case& c : std::vector<Case>{{"[abc", "unclosed bracket expression: missing ']'"},
                                         {"x[]", "unclosed bracket expression: missing ']'"},
                                         {"***", "three or more consecutive stars"},
                                         {"a/****/b", "three or more consecutive stars"},
                                         {"a**", "a double star must be a whole path component"},
                                         {"**.rs", "a double star must be a whole path component"}}) {
    auto g = Glob::compile(c.pattern);
    ASSERT_FALSE(g.has_value()) << c.pattern;
    EXPECT_EQ(g.error(), c.message) << c.pattern;
  }
  EXPECT_TRUE(Glob::compile("").has_value());
  EXPECT_TRUE(Glob::compile("").value().matches(""));
  EXPECT_FALSE(Glob::compile("").value().matches("a"));
}

TEST(Glob, SetMatchesWhenAnyPatternMatches) {
  auto set = compile_skipping_invalid({"*.log", "[bad", "**/node_modules/**", "exact"});
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.matches("x/y.log"));
  EXPECT_TRUE(set.matches("p/node_modules/q"));
  EXPECT_TRUE(set.matches("exact"));
  // A match has to use up the whole path: here the pattern exact covers only a prefix, and in the
  // next line so does *.log.
  EXPECT_FALSE(set.matches("exactly"));
  EXPECT_FALSE(set.matches("y.log.txt"));
  // The accepting state of one pattern never leaks into the next pattern's states.
  auto pair = compile_skipping_invalid({"ab", "cd"});
  // Laid end to end the two patterns spell abcd, so a state running on from the first into the
  // second would make this match.
  EXPECT_FALSE(pair.matches("abcd"));
  EXPECT_FALSE(pair.matches("abd"));
  EXPECT_TRUE(pair.matches("cd"));
}

TEST(Glob, AllInvalidGivesAnEmptySetThatMatchesNothing) {
  auto set = compile_skipping_invalid({"[x", "***"});
  EXPECT_TRUE(set.empty());
  // Even the empty path is refused: a set without patterns is not the same as one empty pattern,
  // which does match it.
  EXPECT_FALSE(set.matches(""));
  EXPECT_FALSE(set.matches("anything"));
  EXPECT_FALSE(GlobSet().matches(""));
}

TEST(Glob, CompileAllReportsTheFirstInvalidPattern) {
  auto bad = compile_all({"*.ok", "[one", "***"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().pattern, "[one");
  EXPECT_EQ(bad.error().message, "unclosed bracket expression: missing ']'");
  auto good = compile_all({"*.ok", "b?"});
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE(good->matches("x.ok"));
  EXPECT_TRUE(good->matches("bz"));
}

TEST(Glob, PatternsLongerThanOneMachineWordOfStates) {
  // 70 literal states plus stars and sets: the automaton spans several words.
  std::string name(70, 'a');
  std::string pattern = "*/" + name + "/[xy]*.txt";
  auto g = Glob::compile(pattern);
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(g->matches("root/" + name + "/x1.txt"));
  EXPECT_TRUE(g->matches("r/o/" + name + "\\y.txt"));
  EXPECT_FALSE(g->matches("root/" + name + "/z1.txt"));
  // One a short, 69 instead of 70: a state lost or skipped where the automaton passes from one
  // word to the next would show here.
  EXPECT_FALSE(g->matches("root/" + name.substr(1) + "/x1.txt"));
  // Many patterns in one set, so later ones live in later words.
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("dir" + std::to_string(i) + "/**/*.c");
  auto set = compile_skipping_invalid(many);
  EXPECT_TRUE(set.matches("dir39/a/b/x.c"));
  EXPECT_TRUE(set.matches("dir0/x.c"));
  EXPECT_FALSE(set.matches("dir40/x.c"));
}

TEST(Glob, IllFormedSequencesCountAsOneCharacterEach) {
  EXPECT_TRUE(glob_match("a?b",
                         "a\xFF"
                         "b"));
  EXPECT_TRUE(glob_match("*.txt", "\xFF\xFE.txt"));
  EXPECT_FALSE(glob_match("a?b",
                          "a\xFF\xFE"
                          "b"));
  // A truncated three-byte sequence is one maximal invalid subpart.
  EXPECT_TRUE(glob_match("a?b",
                         "a\xE2\x82"
                         "b"));
}

// The same dialect written as an ECMAScript expression, for ASCII patterns; an independent
// statement of the rules that the automaton is checked against.
std::string reference_regex(const std::string& p) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  std::string re;
  for (std::size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '*' && i + 1 < p.size() && p[i + 1] == '*') {
      if (i + 2 == p.size()) {
        re += "[\\s\\S]*";
        i += 2;
      } else {
        re += "(?:[\\s\\S]*[/\\\\])?";
        i += 3;
      }
    } else if (c == '*') {
      // Not a dot, which in ECMAScript does not match line ends.
      re += "[\\s\\S]*";
      ++i;
    } else if (c == '?') {
      re += "[\\s\\S]";
      ++i;
    } else if (c == '[') {
      std::size_t j = i + 1;
      bool neg = j < p.size() && p[j] == '!';
      if (neg) ++j;
      std::string cls = neg ? "[^" : "[";
      bool first = true;
      // The first member is taken unseen, so that ] right after [ or [! is literal. After that the
      // loop relies on the closing bracket that a compiled pattern has.
      while (first || p[j] != ']') {
        first = false;
        // Members are written as hex escapes, - as \x2d for instance, so that none has a special
        // meaning inside the class.
        auto lit = [](char x) {
          return std::string("\\x") + "0123456789abcdef"[(x >> 4) & 15] + "0123456789abcdef"[x & 15];
        };
        // A - right before the closing bracket makes no range: [a-] holds a and -.
        if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
          // std::regex throws on a reversed range, so it is left out: [b-a] adds nothing and ends
          // up as the empty class handled below.
          if (p[j] <= p[j + 2]) cls += lit(p[j]) + "-" + lit(p[j + 2]);
          j += 3;
        } else {
          cls += lit(p[j]);
          ++j;
        }
      }
      cls += "]";
      // An empty class (only reversed ranges) matches nothing, negated everything.
      if (cls == "[]") cls = "[^\\s\\S]";
      if (cls == "[^]") cls = "[\\s\\S]";
      re += cls;
      i = j + 1;
    } else if (sep(c)) {
      // Either separator, but only outside brackets: members above stand for themselves, so [/]
      // does not match a backslash.
      re += "[/\\\\]";
      ++i;
    } else {
      re += std::string("\\x") + "0123456789abcdef"[(c >> 4) & 15] + "0123456789abcdef"[c & 15];
      ++i;
    }
  }
  return re;
}

TEST(Glob, AgreesWithAReferenceOnRandomInputs) {
  std::mt19937 rng(12345);
  const std::string pattern_chars = "ab/\\*?[]!-";
  const std::string path_chars = "ab/\\-]";
  int compared = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string pattern;
    for (int n = rng() % 9; n > 0; --n) pattern += pattern_chars[rng() % pattern_chars.size()];
    auto g = Glob::compile(pattern);
    if (!g) continue;
    std::regex re(reference_regex(pattern));
    for (int k = 0; k < 5; ++k) {
      std::string path;
      for (int n = rng() % 8; n > 0; --n) path += path_chars[rng() % path_chars.size()];
      // regex_match demands the whole path, which is why the expression carries no anchors.
      ASSERT_EQ(g->matches(path), std::regex_match(path, re)) << "pattern " << pattern << " path " << path;
      ++compared;
    }
  }
  // Guards against a compile that rejects nearly everything and leaves little to compare: with
  // five paths per pattern, more than 2000 of the 20000 patterns must compile.
  EXPECT_GT(compared, 10000);
}

}  // namespace
}  // namespace orbin::glob
