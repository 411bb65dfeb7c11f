#include "commands/search.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/walker.hpp"
#include "support/harness.hpp"
#include "support/line_matches.hpp"
#include "support/temp_dir.hpp"
#include "text/utf8.hpp"

namespace orbin {
namespace {

using testing::line_by_line;
using testing::TempDir;

class SearchTest : public ::testing::Test {
 protected:
  testing::Answer call(const std::string& name, Json args) { return harness.call(name, std::move(args)); }
  Json ok(const std::string& name, Json args) {
    auto a = call(name, std::move(args));
    EXPECT_TRUE(a.ok) << a.text;
    return a.ok ? Json::parse(a.text) : Json::array();
  }
  Json files(const std::string& root, const std::string& pattern, Json options = nullptr) {
    return ok("search_files", Json{{"root", root}, {"pattern", pattern}, {"options", options}});
  }
  Json text(const std::string& root, const std::string& query, Json options = nullptr) {
    return ok("search_text", Json{{"root", root}, {"query", query}, {"options", options}});
  }
  // The paths of the results, relative to the temp folder, sorted.
  std::vector<std::string> rel_paths(const Json& results) const {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r["path"].get<std::string>().substr(dir.str().size() + 1));
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir;
  testing::CommandHarness harness;
};

class SearchTreeTest : public SearchTest {
 protected:
  void SetUp() override {
    dir.write("src/main.rs", "fn main() {}\n");
    dir.write("src/lib.rs", "pub fn lib() {}\n");
    dir.write("readme.md", "hello\n");
    dir.write(".hidden.txt", "secret\n");
    dir.write(".config/settings.json", "{}\n");
    dir.write("build/out.o", "obj\n");
    dir.write("node_modules/pkg/index.js", "module\n");
    dir.write("docs/build", "a file named build\n");
    dir.write(".git/HEAD", "ref\n");
    dir.symlink(dir.at("src"), "src-link");
    dir.symlink("loop", "loop");
  }
};

TEST_F(SearchTreeTest, FilesSkipHiddenAndBuildFoldersAndListLinksUnfollowed) {
  auto all = files(dir.str(), "", Json{{"max_results", 1000}});
  EXPECT_EQ(rel_paths(all),
            (std::vector<std::string>{"docs/build", "loop", "readme.md", "src-link", "src/lib.rs", "src/main.rs"}));
  for (const auto& r : all) EXPECT_EQ(r["score"], 0);
  // Keys in order: path, name, score.
  std::vector<std::string> keys;
  for (const auto& [k, v] : all[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "score"}));

  auto hidden = files(dir.str(), "", Json{{"include_hidden", true}});
  auto paths = rel_paths(hidden);
  EXPECT_TRUE(std::count(paths.begin(), paths.end(), ".hidden.txt"));
  EXPECT_TRUE(std::count(paths.begin(), paths.end(), ".config/settings.json"));
  EXPECT_FALSE(std::count(paths.begin(), paths.end(), ".git/HEAD"));  // skipped folder names still apply
}

TEST_F(SearchTreeTest, FilesRankByScoreAndKeepWalkOrderOnTies) {
  dir.write("z/abc.txt", "");
  dir.write("z/xabc.txt", "");
  dir.write("y/abc.txt", "");
  auto ranked = files(dir.str(), "abc");
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked[2]["name"], "xabc.txt");
  EXPECT_GT(ranked[0]["score"].get<std::int64_t>(), ranked[2]["score"].get<std::int64_t>());
  // The two equal names keep the walk's order.
  std::vector<std::string> walk_order;
  for (const auto& e : platform::walk(dir.str(), {20, {}, false}))
    if (e.name() == "abc.txt") walk_order.push_back(e.path);
  EXPECT_EQ(ranked[0]["path"], walk_order[0]);
  EXPECT_EQ(ranked[1]["path"], walk_order[1]);
  EXPECT_EQ(files(dir.str(), "abc", Json{{"max_results", 1}}).size(), 1u);
  EXPECT_EQ(files(dir.str(), "", Json{{"max_results", 0}}), Json::array());
}

TEST_F(SearchTreeTest, GlobsMatchTheWholePathText) {
  struct Case {
    Json options;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {Json{{"include", {"*.rs"}}}, {"src/lib.rs", "src/main.rs"}},
      {Json{{"include", {"src/*.rs"}}}, {}},  // relative to the root: matches nothing
      {Json{{"include", {"[bad", "***"}}}, {}},
      {Json{{"include", Json::array()}}, {"docs/build", "loop", "readme.md", "src-link", "src/lib.rs", "src/main.rs"}},
      {Json{{"exclude", {"[bad"}}}, {"docs/build", "loop", "readme.md", "src-link", "src/lib.rs", "src/main.rs"}},
      {Json{{"include", {"**/src/**", "*.md"}}, {"exclude", {"*main*"}}}, {"readme.md", "src/lib.rs"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rel_paths(files(dir.str(), "", c.options)), c.expected) << c.options.dump();
}

TEST_F(SearchTreeTest, RootNameIsFilteredLikeAnyEntry) {
  EXPECT_EQ(files(dir.at(".config"), ""), Json::array());
  EXPECT_EQ(files(dir.at(".config"), "", Json{{"include_hidden", true}}).size(), 1u);
  EXPECT_EQ(files(dir.at("build"), "", Json{{"include_hidden", true}}), Json::array());
  EXPECT_EQ(files(dir.at("missing"), ""), Json::array());
  // A root that is a file walks that one file; a root link is followed.
  EXPECT_EQ(files(dir.at("readme.md"), "read").size(), 1u);
  EXPECT_EQ(files(dir.at("src-link"), "").size(), 2u);
}

TEST_F(SearchTest, FilesTwentyLevelsDownAreFoundButNotTwentyOne) {
  std::string rel;
  for (int i = 1; i <= 19; ++i) rel += "d" + std::to_string(i) + "/";
  dir.write(rel + "deep20.txt", "");  // 20 names after the root
  dir.write(rel + "d20/deep21.txt", "");
  auto found = files(dir.str(), "deep");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["name"], "deep20.txt");
}

TEST_F(SearchTest, NamesThatAreNotUtf8AreReportedWithReplacement) {
  dir.write("bad\xFFname.txt", "needle\n");
  auto found = files(dir.str(), "name");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["name"], "bad\xEF\xBF\xBDname.txt");
  auto hits = text(dir.str(), "needle");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["path"], dir.str() + "/bad\xEF\xBF\xBDname.txt");
  // Characters that JSON escapes come back whole.
  dir.write("q\"uo\\te\tname\x01.md", "");
  auto odd = files(dir.str(), "uo");
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0]["name"], "q\"uo\\te\tname\x01.md");
}

TEST_F(SearchTest, OptionRecordsByObjectOrFullArray) {
  dir.write("a.txt", "x\n");
  EXPECT_EQ(files(dir.str(), "a", Json::array({nullptr, nullptr, nullptr, nullptr})).size(), 1u);
  EXPECT_EQ(text(dir.str(), "x", Json::array({1, true, false, false, nullptr, nullptr, 100})).size(), 1u);
  auto short_array = call("search_files", Json{{"root", dir.str()}, {"pattern", ""}, {"options", Json::array({1})}});
  EXPECT_FALSE(short_array.ok);
  auto wrong_type = call("search_files", Json{{"root", dir.str()}, {"pattern", ""}, {"options", 5}});
  EXPECT_FALSE(wrong_type.ok);
  EXPECT_NE(wrong_type.text.find("struct SearchFileOptions"), std::string::npos) << wrong_type.text;
  auto wrong_text = call("search_text", Json{{"root", dir.str()}, {"query", ""}, {"options", "x"}});
  EXPECT_NE(wrong_text.text.find("struct SearchTextOptions"), std::string::npos) << wrong_text.text;
  EXPECT_FALSE(call("search_text", Json{{"root", dir.str()}}).ok);
}

TEST_F(SearchTest, TextMatchesLiterallyOrByExpression) {
  dir.write("a.txt", "Foo bar\na.b and axb\nfoo foo\n");
  auto foo = text(dir.str(), "foo");
  ASSERT_EQ(foo.size(), 3u);
  EXPECT_EQ(foo[0], (Json{{"path", dir.at("a.txt")},
                          {"line_number", 1},
                          {"line_content", "Foo bar"},
                          {"column", 0},
                          {"match_length", 3}}));
  EXPECT_EQ(foo[1]["line_number"], 3);
  EXPECT_EQ(foo[1]["column"], 0);
  EXPECT_EQ(foo[2]["column"], 4);
  EXPECT_EQ(text(dir.str(), "foo", Json{{"case_sensitive", true}}).size(), 2u);
  auto literal = text(dir.str(), "a.b");
  ASSERT_EQ(literal.size(), 1u);
  EXPECT_EQ(literal[0]["column"], 0);
  EXPECT_EQ(text(dir.str(), "a.b", Json{{"is_regex", true}}).size(), 2u);
}

TEST_F(SearchTest, TextColumnsCountBytesAndLinesDropOneCarriageReturn) {
  dir.write("u.txt", "\xC3\xA9x\r\ny\r\r\nlast\r");
  auto x = text(dir.str(), "x");
  ASSERT_EQ(x.size(), 1u);
  EXPECT_EQ(x[0]["column"], 2);
  EXPECT_EQ(x[0]["line_content"], "\xC3\xA9x");
  auto y = text(dir.str(), "y");
  ASSERT_EQ(y.size(), 1u);
  EXPECT_EQ(y[0]["line_content"], "y\r");
  EXPECT_EQ(y[0]["line_number"], 2);
  // Without a line feed after it, a final carriage return stays in the line.
  auto last = text(dir.str(), "last");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["line_content"], "last\r");
}

TEST_F(SearchTest, TextEmptyMatchesFollowTheIterationRules) {
  dir.write("e.txt", "baaac\n\nab\n");
  auto empty = text(dir.str(), "", Json{{"max_results", 100}});
  // len + 1 per line: 6 + 1 + 3.
  EXPECT_EQ(empty.size(), 10u);
  auto stars = text(dir.str(), "a*", Json{{"is_regex", true}, {"case_sensitive", true}});
  std::vector<std::pair<int, int>> spans;
  for (const auto& m : stars)
    if (m["line_number"] == 1) spans.emplace_back(m["column"].get<int>(), m["match_length"].get<int>());
  EXPECT_EQ(spans, (std::vector<std::pair<int, int>>{{0, 0}, {1, 3}, {5, 0}}));
}

TEST_F(SearchTest, TextSkipsLargeAndInvalidFilesAndCapsResults) {
  dir.write("exact.txt", std::string(99, 'z') + "\n");  // 100 bytes
  dir.write("over.txt", std::string(100, 'z') + "\n");  // 101 bytes
  dir.write("bad.txt", "zz \xFF\n");
  auto hits = text(dir.str(), "zzz", Json{{"max_file_size", 100}, {"max_results", 1000}});
  std::set<std::string> from;
  for (const auto& h : hits) from.insert(h["path"]);
  EXPECT_EQ(from, (std::set<std::string>{dir.at("exact.txt")}));
  EXPECT_EQ(hits.size(), 33u);
  EXPECT_EQ(text(dir.str(), "z", Json{{"max_results", 7}}).size(), 7u);
  EXPECT_EQ(text(dir.str(), "z", Json{{"max_results", 0}}), Json::array());
  for (int i = 0; i < 20; ++i) dir.write("many/" + std::to_string(i) + ".txt", "z z z\n");
  EXPECT_EQ(text(dir.str(), "z", Json{{"max_results", 25}, {"max_file_size", 100}}).size(), 25u);
}

TEST_F(SearchTest, TextInvalidExpressionNamesTheEngineMessage) {
  auto a = call("search_text", Json{{"root", dir.str()}, {"query", "(unclosed"}, {"options", {{"is_regex", true}}}});
  ASSERT_FALSE(a.ok);
  RE2 re("(unclosed", RE2::Quiet);
  EXPECT_EQ(a.text, "Invalid search pattern: " + re.error());
}

TEST_F(SearchTest, TextSearchesOnlyRegularFiles) {
  dir.write("real.txt", "hit\n");
  dir.symlink(dir.at("real.txt"), "link.txt");
  auto hits = text(dir.str(), "hit");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["path"], dir.at("real.txt"));
}

// The lines of `text` as search_text cuts them.
std::vector<std::string> text_lines(const std::string& text) {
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

// Many matches over a tree whose files hold everything the gathering must get right: long
// files read in several pieces, lines longer than a piece, text that needs escaping, files
// that are not UTF-8 late in the file. Every answer must hold each file's matches as a
// line-by-line reading of the whole file finds them, in order and together, written as the
// JSON library writes them; a cut answer holds a prefix of each file's matches.
TEST_F(SearchTest, ManyMatchesAgreeWithALineByLineReadingOfEveryFile) {
  std::mt19937 rng(11);
  const std::vector<std::string> pieces{"foo", "Foo",  "FOO",   "bar",  " ",  "\t", "\"q\"",
                                        "\\",  "\x01", "é",     "\r\n", "\n", "\n", "\xE2\x84\xAA",
                                        "k",   "fo",   "o foo", "x",    "\r", ".",  "foo\n"};
  std::vector<std::string> files;
  for (int f = 0; f < 40; ++f) {
    std::string text;
    // Most files are small; some run over several pieces of the reader, one has a line longer
    // than a piece.
    bool long_file = f % 15 == 0;
    std::size_t size = long_file ? 300000 : rng() % 2000;
    while (text.size() < size)
      text += long_file && rng() % 4 ? std::string(rng() % 200, '-') + "\n" : pieces[rng() % pieces.size()];
    if (f == 5) text += std::string(300000, 'y') + "foo" + std::string(300000, 'z') + "\nfoo";
    if (f == 15) text += "\xFF";  // not UTF-8, after many matches
    if (f == 20) text.insert(0, "\xC3");
    files.push_back(dir.write(
        "d" + std::to_string(f % 7) + "/sub" + std::to_string(f % 3) + "/f" + std::to_string(f) + ".txt", text));
  }
  dir.write("empty.txt", "");

  struct Query {
    std::string query;
    bool regex, case_sensitive;
  };
  const std::vector<Query> queries{{"foo", false, true},  {"foo", false, false},   {"o f", false, false},
                                   {"k", false, false},   {"fo+|bar", true, true}, {"^foo|foo$", true, false},
                                   {"\\bx*", true, true}, {"\"q\"\\s", true, true}};
  for (const auto& q : queries) {
    RE2::Options options;
    options.set_case_sensitive(q.case_sensitive);
    RE2 re(q.regex ? q.query : RE2::QuoteMeta(q.query), options);
    std::map<std::string, std::vector<std::string>> expected;  // path: its records in order
    std::size_t total = 0;
    for (const auto& path : files) {
      std::string text = testing::read_whole_file(path);
      if (!utf8::is_valid(text)) continue;
      auto lines = text_lines(text);
      for (const auto& [number, column, length] : line_by_line(text, re)) {
        expected[path].push_back(Json{
            {"path", path},
            {"line_number", number},
            {"line_content", lines[number - 1]},
            {"column", column},
            {"match_length", length}}.dump());
        ++total;
      }
    }
    ASSERT_GT(total, 100u) << q.query;
    for (std::size_t max_results : {std::size_t{100000000}, total / 3}) {
      auto a =
          call("search_text",
               Json{{"root", dir.str()},
                    {"query", q.query},
                    {"options",
                     {{"max_results", max_results}, {"is_regex", q.regex}, {"case_sensitive", q.case_sensitive}}}});
      ASSERT_TRUE(a.ok) << a.text;
      Json answer = Json::parse(a.text);
      // Written byte for byte as the JSON library writes the same value.
      ASSERT_EQ(a.text, answer.dump()) << q.query;
      ASSERT_EQ(answer.size(), std::min(total, max_results)) << q.query;
      // Each file's records come together, as a prefix of what it holds; in a cut answer at
      // most one file is cut short.
      std::set<std::string> seen;
      std::size_t cut_short = 0;
      for (std::size_t i = 0; i < answer.size();) {
        std::string path = answer[i]["path"];
        ASSERT_TRUE(seen.insert(path).second) << q.query << ": " << path << " comes twice";
        const auto& mine = expected[path];
        std::size_t n = 0;
        for (; i < answer.size() && answer[i]["path"] == path; ++i, ++n) {
          ASSERT_LT(n, mine.size()) << q.query << ": " << path;
          ASSERT_EQ(answer[i].dump(), mine[n]) << q.query;
        }
        cut_short += n < mine.size();
      }
      EXPECT_LE(cut_short, 1u) << q.query;
      if (max_results >= total) {
        EXPECT_EQ(seen.size(), expected.size()) << q.query;
      }
    }
  }
}

}  // namespace
}  // namespace orbin
