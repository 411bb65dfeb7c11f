#include "commands/search.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/process.hpp"
#include "platform/walker.hpp"
#include "support/harness.hpp"
#include "support/line_matches.hpp"
#include "support/temp_dir.hpp"
#include "text/utf8.hpp"

namespace orbin {
namespace {

using testing::line_by_line;
using testing::TempDir;
using testing::text_lines;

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

// The root is what the user opened: its own name, hidden or like a skipped folder's, leaves
// nothing out.
TEST_F(SearchTreeTest, TheRootIsSearchedWhateverItsName) {
  EXPECT_EQ(files(dir.at(".config"), "").size(), 1u);
  EXPECT_EQ(files(dir.at("build"), "").size(), 1u);
  EXPECT_EQ(text(dir.at("build"), "obj").size(), 1u);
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

// The text before a file's first match is checked for UTF-8 and its lines counted only once the
// match is found, by reading it again: here it spans several read pieces (256 KiB each) and the
// reads of the check.
TEST_F(SearchTest, TextBeforeAFirstMatchSeveralPiecesInIsCheckedForUtf8) {
  std::string filler;
  while (filler.size() < 600000) filler += std::string(99, '-') + "\n";
  // Three-byte characters, so that some cross every 256 KiB boundary; one line of them counts
  // 1 + 3 * 1000 bytes.
  std::string wide;
  while (wide.size() < 600000) {
    for (int i = 0; i < 1000; ++i) wide += "\xE6\x97\xA5";
    wide += "\n";
  }
  ASSERT_EQ(static_cast<unsigned char>(wide[262144]) & 0xC0, 0x80);  // inside a character
  dir.write("invalid-first.txt", "\xFF\n" + filler + "needle\n");
  dir.write("invalid-last.txt", "needle\n" + filler + "\xFF\n");
  dir.write("wide.txt", wide + filler + "needle\n");
  auto hits = text(dir.str(), "needle", Json{{"max_file_size", 1 << 22}});
  ASSERT_EQ(hits.size(), 1u) << hits.dump();
  EXPECT_EQ(hits[0]["path"], dir.at("wide.txt"));
  EXPECT_EQ(hits[0]["line_number"],
            std::count(wide.begin(), wide.end(), '\n') + std::count(filler.begin(), filler.end(), '\n') + 1);
}

// Each piece of a large file is read into the same buffer, so lines that open successive pieces
// share an address; each record still carries its own line's text.
TEST_F(SearchTest, TextLinesOpeningSuccessivePiecesKeepTheirOwnText) {
  constexpr std::size_t kPiece = 256 * 1024;
  std::string content;
  Json expected = Json::array();  // [line number, text] of each match
  std::size_t lines = 0;
  for (char tag : {'A', 'B', 'C'}) {
    std::string line = std::string("needle ") + std::string(4, tag);
    content += line + "\n";
    expected.push_back({++lines, line});
    // Filler up to 6 bytes before the next 256 KiB boundary: the matching line that follows
    // runs over it, so the piece ends before that line and the next piece opens with it.
    std::size_t end = (content.size() / kPiece + 1) * kPiece - 6;
    while (content.size() + 100 <= end) content += std::string(99, '-') + "\n", ++lines;
    content += std::string(end - content.size() - 1, '=') + "\n", ++lines;
  }
  dir.write("pieces.txt", content);
  Json found = Json::array();
  for (const auto& hit : text(dir.str(), "needle", Json{{"max_file_size", 1 << 22}}))
    found.push_back({hit["line_number"], hit["line_content"]});
  EXPECT_EQ(found, expected);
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

// One match as both searches list it: the path below the root, the line's number from 1, the
// byte offset of the match in the line from 0, and the line's text without its terminator.
using ListedMatch = std::tuple<std::string, std::size_t, std::size_t, std::string>;

// The peer's program; empty when it is not installed.
std::string ripgrep_program() {
  const char* path = std::getenv("PATH");
  // The package puts it in /usr/bin, which a trimmed PATH may lack.
  return platform::find_in_path_list("rg", std::string(path ? path : "") + ":/usr/local/bin:/usr/bin").value_or("");
}

// The lines of `rg --vimgrep` below `root`: "ROOT/PATH:LINE:COLUMN:TEXT", the column a byte
// offset from 1 and the text followed by the line's own terminator (CR LF or LF).
std::vector<ListedMatch> parse_vimgrep(std::string_view out, const std::string& root) {
  std::vector<ListedMatch> list;
  const std::string prefix = root + "/";
  for (std::size_t start = 0; start < out.size();) {
    std::size_t end = std::min(out.find('\n', start), out.size());
    std::string_view line = out.substr(start, end - start);
    start = end + 1;
    EXPECT_EQ(line.substr(0, prefix.size()), prefix) << line.substr(0, 200);
    line.remove_prefix(std::min(prefix.size(), line.size()));
    // The generated names hold no colon.
    std::size_t a = line.find(':'), b = line.find(':', a + 1), c = line.find(':', b + 1);
    if (c == std::string_view::npos) {
      ADD_FAILURE() << "not a match line: " << line.substr(0, 200);
      continue;
    }
    std::string_view text = line.substr(c + 1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    list.emplace_back(std::string(line.substr(0, a)), std::stoul(std::string(line.substr(a + 1, b - a - 1))),
                      std::stoul(std::string(line.substr(b + 1, c - b - 1))) - 1, std::string(text));
  }
  return list;
}

std::string shown(const ListedMatch& m) {
  const auto& [path, line, column, text] = m;
  return path + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + text.substr(0, 120);
}

// Every match of a tree made from a fixed seed, against the match list of the peer tool run with
// the flags that make its rules ours: no ignore files, hidden entries seen (left out below when
// the call leaves them out), files with NUL bytes searched as text, CR LF as a line end, no
// byte-order-mark sniffing. The tree holds many files with many matches per file and per line,
// files of several read pieces, a line longer than a piece, CR LF files, characters of two to
// four bytes (and ones whose case folds reach ASCII) before matches, a NUL, a byte-order mark
// and a link. The entries our rules leave out and the peer's keep are listed: each must have
// matches in the peer's list and none in ours, and is left out of the comparison. A carriage
// return stands only before a line feed: the peer's CR LF mode keeps `.` and `$` off every
// carriage return, ours only off the one that ends a line (the tests above cover ours).
TEST_F(SearchTest, ManyMatchesAgreeWithTheMatchListOfRipgrep) {
  const std::string rg = ripgrep_program();
  ASSERT_FALSE(rg.empty()) << "ripgrep (rg) is not installed; scripts/setup installs it";

  // Every query of the table finds this line at least once.
  const std::string hit_line = "foo FOO abab sk x_42 \xC3\xA9--foo bar\n";
  std::mt19937 rng(27);
  const std::vector<std::string> pieces{
      "foo", "Foo", "FOO", "fOo", "bar", "BAR", "abab", "ab", "a", "x", "_", "42", "7", "k", "s", "sk", "SK", "-", " ",
      "  ", "\t", "\"", "\\", "\x01", "\n", "\n", "\n", "\r\n",
      // Two to four bytes; the long s and the Kelvin sign fold to ASCII, the sigmas to each other.
      "\xC3\xA9", "\xC3\x89", "\xE6\x97\xA5\xE6\x9C\xAC", "\xCF\x83", "\xCE\xA3", "\xCF\x82", "\xC5\xBF",
      "\xE2\x84\xAA", "\xF0\x9F\x98\x80"};
  auto random_text = [&](std::size_t size) {
    std::string text;
    while (text.size() < size) text += pieces[rng() % pieces.size()];
    return text;
  };
  // Mostly lines of filler, so that large files do not make huge answers.
  auto sparse_text = [&](std::size_t size) {
    std::string text;
    while (text.size() < size)
      text += rng() % 25 ? std::string(rng() % 120, '-') + "\n" : random_text(rng() % 80) + "\n";
    return text;
  };
  auto crlf = [](const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
      out += text[i];
    }
    return out;
  };

  for (int f = 0; f < 100; ++f) {
    std::string text = random_text(rng() % 2000);
    dir.write("d" + std::to_string(f % 6) + "/s" + std::to_string(f % 5) + "/f" + std::to_string(f) + ".txt",
              f % 10 == 0 ? crlf(text) : text);
  }
  dir.write("large/pieces-crlf.txt", crlf(sparse_text(280000)));  // two read pieces
  // A line longer than a read piece (256 KiB), with matches on both sides of the piece's length.
  std::string long_line =
      "\xC3\xA9\xE6\x97\xA5 foo " + std::string(262140, '-') + "FOO" + std::string(2000, '-') + " x_42 abab sk bar";
  dir.write("large/long-line.txt", "first foo\n" + long_line + "\nfoo after\n" + random_text(2000));
  dir.write("bom.txt", "\xEF\xBB\xBF" + hit_line);
  dir.write("nul.bin", hit_line + std::string("\0\0", 2) + hit_line);
  dir.write("docs/build", hit_line);           // a file named like a skipped folder is searched
  dir.write(".ignore", "*\n");                 // read by the peer only without --no-ignore
  dir.symlink(dir.at("bom.txt"), "link.txt");  // followed by neither
  std::string level20, level21;
  for (int i = 0; i < 19; ++i) level20 += "l" + std::to_string(i) + "/";
  level21 = level20 + "l19/";
  dir.write(level20 + "f.txt", hit_line);

  constexpr std::uint64_t kMaxFileSize = 300000;
  // A file of exactly the size limit is searched (two read pieces); one a byte larger is not.
  std::string exact = hit_line + sparse_text(kMaxFileSize - 2 * hit_line.size() - 200);
  exact += std::string(kMaxFileSize - hit_line.size() - exact.size() - 1, '-') + "\n";
  ASSERT_EQ(exact.size() + hit_line.size(), kMaxFileSize);
  dir.write("large/exact.txt", exact + hit_line);

  // The entries our rules leave out and the peer's keep, and why.
  std::map<std::string, std::string> left_out;
  auto leave_out = [&](const std::string& rel, const std::string& text, const std::string& why) {
    dir.write(rel, text);
    left_out[rel] = why;
  };
  // Not UTF-8 only in its second read piece.
  leave_out("bad/late.txt", hit_line + sparse_text(270000) + hit_line + "\xFF\n", "not UTF-8");
  leave_out("bad/early.txt", "\xC3" + hit_line + random_text(1000), "not UTF-8");
  leave_out("large/over.txt", exact + hit_line + "\n", "larger than max_file_size");
  leave_out(level21 + "f.txt", hit_line, "below level 20");
  for (const char* folder : {"node_modules/pkg", "build", "target", "__pycache__", "dist", "out"})
    leave_out(std::string(folder) + "/f.txt", hit_line, "in a skipped folder");
  leave_out(".git/f.txt", hit_line, "in a skipped folder");
  const std::vector<std::string> hidden{".hidden.txt", ".conf/f.txt"};
  for (const auto& rel : hidden) dir.write(rel, hit_line + random_text(500));

  struct Query {
    std::string query;
    bool regex, case_sensitive, include_hidden;
  };
  const std::vector<Query> queries{
      {"foo", false, true, true},       {"foo", false, false, true},
      {"sk", false, false, true},       {"abab", false, true, true},
      {"fo+|bar", true, true, true},    {"[a-z]+_?[0-9]+", true, false, true},
      {"^foo|bar$", true, false, true}, {"\xC3\xA9.{1,3}(foo|\xCF\x83)", true, true, true},
      {"foo", false, false, false},
  };
  const std::string root = dir.str();
  // Far above every answer, so that none is cut. (An unbounded one reserves gigabytes of address
  // space, which costs the address sanitizer most of a second a call; the test above runs so.)
  constexpr std::size_t kMaxResults = 100000;
  for (const auto& q : queries) {
    SCOPED_TRACE(q.query + (q.regex ? " regex" : " literal") + (q.case_sensitive ? "" : " -i") +
                 (q.include_hidden ? "" : " without hidden entries"));
    auto a = call("search_text", Json{{"root", root},
                                      {"query", q.query},
                                      {"options",
                                       {{"max_results", kMaxResults},
                                        {"is_regex", q.regex},
                                        {"case_sensitive", q.case_sensitive},
                                        {"include_hidden", q.include_hidden},
                                        {"max_file_size", kMaxFileSize}}}});
    ASSERT_TRUE(a.ok) << a.text;
    std::vector<ListedMatch> ours;
    for (const auto& m : Json::parse(a.text)) {
      const std::string& path = m["path"].get_ref<const std::string&>();
      ASSERT_EQ(path.substr(0, root.size() + 1), root + "/");
      ours.emplace_back(path.substr(root.size() + 1), m["line_number"], m["column"], m["line_content"]);
    }

    platform::SpawnSpec spec;
    spec.program = rg;
    spec.args = {"--no-config", "--no-ignore", "--hidden",
                 "--text",      "--crlf",      "--encoding",
                 "none",        "--vimgrep",   q.case_sensitive ? "--case-sensitive" : "--ignore-case"};
    if (!q.regex) spec.args.push_back("--fixed-strings");
    spec.args.insert(spec.args.end(), {"-e", q.query, root});
    auto spawned = platform::spawn(spec);
    ASSERT_TRUE(spawned) << spawned.error();
    auto run = platform::capture(*spawned);
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE(run->status && run->status->code == 0) << rg << " failed: " << run->err;
    std::vector<ListedMatch> theirs;
    std::map<std::string, std::size_t> theirs_left_out;
    auto rules = left_out;
    if (!q.include_hidden)
      for (const auto& rel : hidden) rules[rel] = "hidden";
    for (auto& m : parse_vimgrep(run->out, root)) {
      if (rules.count(std::get<0>(m)))
        ++theirs_left_out[std::get<0>(m)];
      else
        theirs.push_back(std::move(m));
    }
    for (const auto& [rel, why] : rules) EXPECT_GT(theirs_left_out[rel], 0u) << rel << " (" << why << ")";
    for (const auto& m : ours) EXPECT_EQ(rules.count(std::get<0>(m)), 0u) << shown(m);

    ASSERT_GT(ours.size(), 100u);
    ASSERT_LT(ours.size(), kMaxResults / 4);
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    if (ours != theirs) {
      auto [mine, peer] = std::mismatch(ours.begin(), ours.end(), theirs.begin(), theirs.end());
      ADD_FAILURE() << ours.size() << " matches against the peer's " << theirs.size() << "; first difference:\n  ours "
                    << (mine == ours.end() ? "(none)" : shown(*mine)) << "\n  peer "
                    << (peer == theirs.end() ? "(none)" : shown(*peer));
    }
  }
}

}  // namespace
}  // namespace orbin
