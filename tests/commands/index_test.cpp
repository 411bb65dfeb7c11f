#include "commands/index.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "index/words.hpp"
#include "support/harness.hpp"
#include "support/line_matches.hpp"
#include "support/temp_dir.hpp"
#include "text/utf8.hpp"

namespace orbin {
namespace {

using testing::CommandHarness;
using testing::TempDir;

class IndexTest : public ::testing::Test {
 protected:
  IndexTest() { harness.manage(std::make_shared<IndexStore>()); }

  Json build(const std::string& root, Json options) {
    Json args{{"root", root}};
    if (!options.is_null()) args["options"] = options;
    return harness.ok("index_build", args);
  }
  Json search(const std::string& query, Json options = nullptr) {
    Json args{{"query", query}};
    if (!options.is_null()) args["options"] = options;
    return harness.ok("index_search", args);
  }
  static Json opts(bool whole_word, bool regex = false, bool case_sensitive = false) {
    return Json{{"case_sensitive", case_sensitive}, {"whole_word", whole_word}, {"regex", regex}};
  }
  // (file name, line, column) of each result, sorted: ties come in no fixed order.
  std::vector<std::tuple<std::string, int, int>> places(const Json& results) const {
    std::vector<std::tuple<std::string, int, int>> out;
    for (const auto& r : results)
      out.emplace_back(r["path"].get<std::string>().substr(dir.str().size() + 1), r["line_number"].get<int>(),
                       r["column"].get<int>());
    std::sort(out.begin(), out.end());
    return out;
  }
  Json update(const std::string& path, const std::string& type) {
    return harness.call("index_update", Json{{"changes", {{{"path", path}, {"change_type", type}}}}}).ok ? Json(true)
                                                                                                         : Json(false);
  }

  // `count` files of `lines` lines, each of a few words drawn from `vocabulary` (some lines
  // ending in CR LF), spread over `folders` folders.
  std::vector<std::string> write_random_files(std::mt19937& rng, const std::vector<std::string>& vocabulary, int count,
                                              int lines, int folders) {
    std::vector<std::string> files;
    for (int f = 0; f < count; ++f) {
      std::string text;
      for (int line = 0; line < lines; ++line) {
        for (int n = rng() % 6; n > 0; --n) text += vocabulary[rng() % vocabulary.size()] + (rng() % 3 ? " " : "");
        text += rng() % 5 ? "\n" : "\r\n";
      }
      files.push_back(dir.write("d" + std::to_string(f % folders) + "/f" + std::to_string(f) + ".rs", text));
    }
    return files;
  }
  // Every query's answer, ignoring case and not, with at most 3 and at most 1000 results (four
  // answers a query, in that order).
  std::vector<Json> answers(const std::vector<std::string>& queries, bool regex) {
    std::vector<Json> out;
    for (const auto& q : queries)
      for (bool case_sensitive : {false, true})
        for (int max : {3, 1000})
          out.push_back(search(
              q,
              Json{{"case_sensitive", case_sensitive}, {"whole_word", false}, {"regex", regex}, {"max_results", max}}));
    return out;
  }
  // Cutting a file to its own length changes nothing in it but is reported as a write, after
  // which the index no longer knows it unchanged.
  static void report_written(const std::vector<std::string>& files) {
    for (const auto& f : files) {
      if (!std::filesystem::exists(f)) continue;
      EXPECT_EQ(::truncate(f.c_str(), static_cast<off_t>(std::filesystem::file_size(f))), 0) << f;
    }
  }

  TempDir dir;
  CommandHarness harness;
};

TEST_F(IndexTest, WordsAndColumnsFollowThePattern) {
  dir.write("a.txt", "123abc X1 _ab\nfoo foo\n");
  auto stats = build(dir.str(), Json{{"file_extensions", Json::array()}});
  EXPECT_EQ(stats["total_files"], 1);
  EXPECT_EQ(stats["total_words"], 3);  // abc, _ab, foo
  EXPECT_EQ(places(search("abc", opts(true))), (std::vector<std::tuple<std::string, int, int>>{{"a.txt", 1, 4}}));
  EXPECT_EQ(places(search("_ab", opts(true))), (std::vector<std::tuple<std::string, int, int>>{{"a.txt", 1, 11}}));
  EXPECT_EQ(search("X1", opts(true)), Json::array());
  // Two occurrences in a line give two results.
  EXPECT_EQ(places(search("foo", opts(true))),
            (std::vector<std::tuple<std::string, int, int>>{{"a.txt", 2, 1}, {"a.txt", 2, 5}}));
  // Keys in order, the score an f32 written shortest.
  auto r = search("foo", opts(true))[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "line_number", "column", "line_content", "score"}));
  EXPECT_EQ(r["line_content"], "foo foo");
  EXPECT_NE(r.dump().find("\"score\":1.0}"), std::string::npos) << r.dump();
  // Queries shorter than three bytes go to word lookup and find nothing.
  EXPECT_EQ(search("ab"), Json::array());
  EXPECT_EQ(search(""), Json::array());
}

TEST_F(IndexTest, BuildFiltersExtensionsAndExcludedNames) {
  dir.write("src/main.rs", "fn alpha\n");
  dir.write("src/NOTES.Md", "alpha notes\n");
  dir.write(".gitignore", "alpha\n");
  dir.write("foo.", "alpha\n");
  dir.write(".git/config", "alpha\n");
  dir.write("node_modules/x.rs", "alpha\n");
  dir.write("skipme", "alpha\n");
  auto files_for = [&](Json options) {
    build(dir.str(), options);
    std::set<std::string> out;
    for (const auto& [file, line, col] : places(search("alpha", opts(true)))) out.insert(file);
    return out;
  };
  using Names = std::set<std::string>;
  EXPECT_EQ(files_for(Json{{"file_extensions", {"RS"}}}), (Names{"node_modules/x.rs", "src/main.rs"}));
  EXPECT_EQ(files_for(Json{{"file_extensions", {".rs"}}}), Names{});
  EXPECT_EQ(files_for(Json{{"file_extensions", {"md", ""}}}), (Names{"foo.", "src/NOTES.Md"}));
  // No exclude_dirs: nothing excluded, not even .git.
  EXPECT_EQ(files_for(Json{{"file_extensions", Json::array()}}),
            (Names{".git/config", ".gitignore", "foo.", "node_modules/x.rs", "skipme", "src/NOTES.Md", "src/main.rs"}));
  // Names are excluded whether folders or files.
  EXPECT_EQ(files_for(Json{{"file_extensions", Json::array()}, {"exclude_dirs", {"src", "skipme", ".git"}}}),
            (Names{".gitignore", "foo.", "node_modules/x.rs"}));
  // Without options: the default record's seven names.
  EXPECT_EQ(files_for(nullptr), (Names{".gitignore", "foo.", "skipme", "src/NOTES.Md", "src/main.rs"}));
  // file_extensions is required when options are given.
  EXPECT_NE(harness.err("index_build", Json{{"root", dir.str()}, {"options", Json::object()}}).find("file_extensions"),
            std::string::npos);
  EXPECT_NE(harness.err("index_build", Json{{"root", dir.str()}, {"options", 3}}).find("struct IndexOptions"),
            std::string::npos);
}

TEST_F(IndexTest, RootChecksAndDepth) {
  dir.write("x/keep.txt", "alpha\n");
  build(dir.str(), Json{{"file_extensions", Json::array()}});
  EXPECT_EQ(harness.err("index_build", Json{{"root", dir.at("nope")}}), "Root path does not exist: " + dir.at("nope"));
  EXPECT_EQ(harness.ok("index_stats")["total_files"], 1);  // unchanged
  // A root whose own name is excluded is indexed; the same name below it is not.
  dir.write("x/x/below.txt", "beta\n");
  auto stats = build(dir.at("x"), Json{{"file_extensions", Json::array()}, {"exclude_dirs", {"x"}}});
  EXPECT_EQ(stats["total_files"], 1);
  EXPECT_EQ(stats["root_path"], dir.at("x"));
  EXPECT_EQ(search("alpha", opts(true)).size(), 1u);
  EXPECT_EQ(search("beta", opts(true)).size(), 0u);

  std::string rel;
  for (int i = 1; i <= 49; ++i) rel += "d" + std::to_string(i) + "/";
  dir.write("deep/" + rel + "level50.txt", "fifty\n");
  dir.write("deep/" + rel + "d50/level51.txt", "fiftyone\n");
  build(dir.at("deep"), Json{{"file_extensions", Json::array()}});
  EXPECT_EQ(search("fifty", opts(true)).size(), 1u);
  EXPECT_EQ(search("fiftyone", opts(true)).size(), 0u);
}

TEST_F(IndexTest, UpdatesKeepOrDropEntriesAsTheFileChanges) {
  std::string file = dir.write("code/f.txt", "alpha beta\n");
  build(dir.str(), Json{{"file_extensions", Json::array()}});
  auto memory = harness.ok("index_stats")["memory_bytes"].get<std::uint64_t>();
  EXPECT_EQ(memory, 2 * 24 + 5 + 4);

  dir.write("code/f.txt", std::string("gamma\0", 6));  // now binary: old entries stay
  EXPECT_EQ(update(file, "modified"), true);
  auto reread = search("alpha", opts(true));  // the posting stays; its line is read as it now is
  ASSERT_EQ(reread.size(), 1u);
  EXPECT_EQ(reread[0]["line_content"], std::string("gamma\0", 6));
  EXPECT_EQ(harness.ok("index_stats")["total_words"], 2);

  dir.write("code/f.txt", "alpha\n" + std::string(1048576, 'x'));  // over the update limit: old entries stay
  EXPECT_EQ(update(file, "modified"), true);
  EXPECT_EQ(harness.ok("index_stats")["total_words"], 2);
  EXPECT_EQ(search("alpha", opts(true)).size(), 1u);

  dir.write("code/f.txt", "delta \xFF\n");  // not UTF-8: entries gone, the reader's error
  EXPECT_EQ(harness.err("index_update", Json{{"changes", {{{"path", file}, {"change_type", "modified"}}}}}),
            "stream did not contain valid UTF-8");
  EXPECT_EQ(harness.ok("index_stats")["total_files"], 0);
  EXPECT_EQ(harness.ok("index_stats")["total_words"], 0);

  dir.write("code/f.txt", "alpha again\n");
  EXPECT_EQ(update(file, "created"), true);
  EXPECT_GT(harness.ok("index_stats")["memory_bytes"].get<std::uint64_t>(), memory);  // never shrinks
  EXPECT_EQ(update(file, "Deleted"), true);  // case-sensitive types: passed over
  EXPECT_EQ(harness.ok("index_stats")["total_files"], 1);
  EXPECT_EQ(update(file, "deleted"), true);
  EXPECT_EQ(harness.ok("index_stats")["total_files"], 0);
  EXPECT_EQ(update(dir.at("missing.txt"), "created"), true);
  EXPECT_EQ(harness.ok("index_stats")["total_files"], 0);

  // A later change is not applied once one fails.
  std::string bad = dir.write("bad.txt", "\xFF");
  std::string good = dir.write("good.txt", "omega\n");
  EXPECT_EQ(
      harness
          .call("index_update",
                Json{{"changes",
                      {{{"path", bad}, {"change_type", "created"}}, {{"path", good}, {"change_type", "created"}}}}})
          .text,
      "stream did not contain valid UTF-8");
  EXPECT_EQ(search("omega", opts(true)).size(), 0u);
}

TEST_F(IndexTest, SearchModes) {
  dir.write("a.rs", "let configValue = 1;\nCONFIG here\nconfigure it\nnothing\n");
  dir.write("b.rs", "fn confgi() {}\nreconfig\n");
  build(dir.str(), Json{{"file_extensions", Json::array()}});

  // Exact word, case-insensitive and case-sensitive.
  EXPECT_EQ(places(search("config", opts(true))), (std::vector<std::tuple<std::string, int, int>>{{"a.rs", 2, 1}}));
  EXPECT_EQ(search("CONFIG", opts(true, false, true)).size(), 1u);
  EXPECT_EQ(search("Config", opts(true, false, true)).size(), 0u);

  // Trigram mode: only lines that hold the query; scores by the table, best first.
  auto fuzzy = search("config");
  std::vector<std::pair<std::string, double>> scored;
  for (const auto& r : fuzzy) scored.emplace_back(r["line_content"], r["score"].get<double>());
  std::sort(scored.begin(), scored.end());
  EXPECT_EQ(scored,
            (std::vector<std::pair<std::string, double>>{
                {"CONFIG here", 1.0}, {"configure it", 0.9}, {"let configValue = 1;", 0.9}, {"reconfig", 0.8}}));
  for (std::size_t i = 1; i < fuzzy.size(); ++i) EXPECT_GE(fuzzy[i - 1]["score"], fuzzy[i]["score"]);
  EXPECT_NE(search("configure").dump().find("\"score\":1.0"), std::string::npos);
  EXPECT_NE(search("config").dump().find("\"score\":0.9}"), std::string::npos);
  EXPECT_EQ(search("config", Json{{"case_sensitive", true}, {"whole_word", false}, {"regex", false}}).size(), 3u);
  EXPECT_EQ(
      search("config", Json{{"case_sensitive", false}, {"whole_word", false}, {"regex", false}, {"max_results", 2}})
          .size(),
      2u);
  // A query outside ASCII is served.
  EXPECT_EQ(search("\xC3\xA9t\xC3\xA9"), Json::array());

  // Regular-expression mode: one result per line, column from 1.
  auto rx = search("con.ig", opts(false, true));
  EXPECT_EQ(places(rx), (std::vector<std::tuple<std::string, int, int>>{
                            {"a.rs", 1, 5}, {"a.rs", 2, 1}, {"a.rs", 3, 1}, {"b.rs", 2, 3}}));
  EXPECT_EQ(search("con.ig", opts(false, true, true)).size(), 3u);
  RE2 broken("(?i)(x", RE2::Quiet);
  EXPECT_EQ(harness.err("index_search", Json{{"query", "(x"}, {"options", opts(false, true)}}), broken.error());

  // File patterns filter every mode; an invalid one filters nothing.
  Json only_b{{"case_sensitive", false}, {"whole_word", false}, {"regex", true}, {"file_pattern", "*b.rs"}};
  EXPECT_EQ(places(search("con.ig", only_b)), (std::vector<std::tuple<std::string, int, int>>{{"b.rs", 2, 3}}));
  only_b["file_pattern"] = "[bad";
  EXPECT_EQ(search("con.ig", only_b).size(), 4u);
}

TEST_F(IndexTest, FuzzyLinesAreReadWhenTheyMayHoldTheQuery) {
  // A typo of "config" scores the word "config" and needs the line to hold the typo itself.
  struct Case {
    std::string name;
    std::string text;                                    // indexed as is
    std::function<void(const std::string&)> afterwards;  // a change the index is not told of
    std::string query;
    std::vector<std::string> lines;
  };
  TempDir other;
  const std::vector<Case> cases{
      {"unchanged", "config here\n", nullptr, "confgi", {}},
      {"rewritten in place",
       "config here\n",
       [&](const std::string& root) { std::ofstream(root + "/sub/a.rs") << "config confgi\n"; },
       "confgi",
       {"config confgi"}},
      {"written through a second name elsewhere",
       "config here\n",
       [&](const std::string&) { std::ofstream(other.at("link.rs")) << "config confgi\n"; },
       "confgi",
       {"config confgi"}},
      {"folder on the way replaced",
       "config here\n",
       [&](const std::string& root) {
         std::filesystem::rename(root + "/sub", root + "/old");
         std::filesystem::create_directory(root + "/sub");
         std::ofstream(root + "/sub/a.rs") << "config confgi\n";
       },
       "confgi",
       {"config confgi"}},
      // The Kelvin sign lower-cases to k: the line holds "konfig" once lower-cased.
      {"a character that lower-cases to ASCII",
       "config \xE2\x84\xAAonfig\n",
       nullptr,
       "konfig",
       {"config \xE2\x84\xAAonfig", "config \xE2\x84\xAAonfig"}},  // from the postings of both words
      {"a query outside ASCII", "config caf\xC3\xA9s\n", nullptr, "caf\xC3\xA9s", {"config caf\xC3\xA9s"}},
  };
  int round = 0;
  for (const auto& c : cases) {
    std::string root = dir.mkdir("case" + std::to_string(round++));
    std::string file = dir.write(root.substr(dir.str().size() + 1) + "/sub/a.rs", c.text);
    if (c.name.find("second name") != std::string::npos) {
      std::filesystem::remove(other.at("link.rs"));
      std::filesystem::create_hard_link(file, other.at("link.rs"));
    }
    build(root, Json{{"file_extensions", Json::array()}});
    if (c.afterwards) c.afterwards(root);
    std::vector<std::string> lines;
    for (const auto& r : search(c.query)) lines.push_back(r["line_content"]);
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

TEST_F(IndexTest, FuzzyResultsAreTheSameWhetherFilesAreKnownUnchangedOrNot) {
  // Random files; every query is answered with the files known unchanged, then again after
  // each file has been written to, when every line must be read.
  std::mt19937 rng(7);
  const std::vector<std::string> vocabulary{
      "config", "Config",      "CONFIG_X",          "confgi",      "reconfig", "configure", "conf",
      "figure", "caf\xC3\xA9", "\xE2\x84\xAAonfig", "\xC4\xB0nit", "\u017Fet", "init",      "_init",
      "set",    "x1",          "123conf",           "con_fig",     ".",        "(",         " "};
  auto files = write_random_files(rng, vocabulary, 40, 12, 4);
  // More lines with a character that lower-cases to ASCII than the index keeps the text of, and
  // a long line that holds one word many times.
  std::string folding;
  for (int line = 0; line < 1000; ++line)
    folding +=
        vocabulary[rng() % vocabulary.size()] + " \xE2\x84\xAAonfig " + vocabulary[rng() % vocabulary.size()] + "\n";
  for (int n = 0; n < 300; ++n) folding += "config ";
  files.push_back(dir.write("d0/folding.rs", folding + "\xE2\x84\xAAonfig\n"));
  build(dir.str(), Json{{"file_extensions", Json::array()}});
  std::vector<std::string> queries{"confgi", "konfig", "knofig", "inti",   "\xC4\xB0nit", "i\xCC\x87nit", "caf\xC3\xA9",
                                   "cafe",   "conf",   "CONFIG", "figrue", "con_fgi",     "123",          "ocnfig",
                                   "confi",  "set",    "ste",    "SET",    "\u017Fet"};
  for (int i = 0; i < 40; ++i) {
    std::string q = vocabulary[rng() % vocabulary.size()] + vocabulary[rng() % vocabulary.size()];
    if (q.size() > 3 && static_cast<unsigned char>(q[1]) < 0x80 && static_cast<unsigned char>(q[2]) < 0x80)
      std::swap(q[1], q[2]);
    queries.push_back(q);
  }
  auto known = answers(queries, false);
  report_written(files);
  auto read = answers(queries, false);
  ASSERT_EQ(known.size(), read.size());
  std::size_t found = 0;
  for (std::size_t i = 0; i < known.size(); ++i) {
    EXPECT_EQ(known[i], read[i]) << queries[i / 4];
    found += read[i].size();
  }
  EXPECT_GT(found, 100u);  // the queries do find lines
}

TEST_F(IndexTest, RegexResultsAreTheSameWhetherFilesAreKnownUnchangedOrNot) {
  // As for fuzzy search: files the index knows to be unchanged are read only when the
  // expression's literals can be in them; the answers must be those of reading every file.
  std::mt19937 rng(13);
  const std::vector<std::string> vocabulary{"config",
                                            "Config",
                                            "CONFIG_X",
                                            "reconfig",
                                            "conf_9",
                                            "figure",
                                            "123conf",
                                            "con_fig(",
                                            "x.y",
                                            "caf\xC3\xA9",
                                            "CAF\xC3\x89",
                                            "\xE2\x84\xAA"
                                            "onfig",
                                            "\xC5\xBF"
                                            "tate",
                                            "state",
                                            "\xC4\xB0nit",
                                            "init",
                                            "a1",
                                            "_ab",
                                            "(",
                                            " ",
                                            "="};
  auto files = write_random_files(rng, vocabulary, 60, 10, 5);
  const std::vector<std::string> queries{"config",
                                         "CONFIG",
                                         "conf\\w*\\(",
                                         "recon|figure",
                                         "^init",
                                         "init$",
                                         "[cr]onfig",
                                         "con_fig\\(",
                                         "x\\.y",
                                         "caf\xC3\xA9",
                                         "CAF\xC3\x89",
                                         "konfig",
                                         "KONFIG",
                                         "state",
                                         "STATE",
                                         "\xC4\xB0nit",
                                         "i\xCC\x87nit",
                                         "123conf",
                                         "conf_\\d",
                                         "\\bab",
                                         "a1",
                                         "fig(ure)?\\s*=",
                                         "(?i)CoNfIg",
                                         "(?-i:Config)",
                                         ".",
                                         "\\w+",
                                         "",
                                         "zzz|config",
                                         "zzz",
                                         "figure.*config",
                                         "config\\s+state",
                                         "(con|re)+fig",
                                         "caf[e\xC3\xA9]",
                                         "\\x{212A}onfig",
                                         "\xC5\xBF\\w+",
                                         "\\Qx.y\\E",
                                         "[^ ]+_9",
                                         "\\d\\w+"};
  // Two files that are not UTF-8 when the index is built: never indexed, never answered.
  dir.write("d1/latin1.rs", "config caf\xE9\n");
  dir.write("d2/cut.rs", "state \xE2\x84\n");
  build(dir.str(), Json{{"file_extensions", Json::array()}});
  // The answer of reading every indexed file as it now is, each line alone: its first match.
  auto expect_full_reads = [&](const std::vector<Json>& answered, const char* when) {
    for (std::size_t i = 0; i < answered.size(); i += 2) {
      const std::string& q = queries[i / 4];
      const bool case_sensitive = (i / 2) % 2;
      std::multiset<std::tuple<std::string, int, int, std::string>> expected, got;
      if (!q.empty()) {
        RE2::Options options;
        options.set_log_errors(false);
        RE2 re(case_sensitive ? q : "(?i)" + q, options);
        ASSERT_TRUE(re.ok()) << q;
        for (const auto& f : files) {
          if (!std::filesystem::exists(f)) continue;
          std::string text = testing::read_whole_file(f);
          if (!utf8::is_valid(text)) continue;
          auto lines = testing::text_lines(text);
          std::size_t last_line = 0;
          for (auto [line, column, length] : testing::line_by_line(text, re)) {
            if (line == last_line) continue;
            last_line = line;
            expected.emplace(f, static_cast<int>(line), static_cast<int>(column) + 1, lines[line - 1]);
          }
        }
      }
      for (const auto& r : answered[i + 1]) got.emplace(r["path"], r["line_number"], r["column"], r["line_content"]);
      EXPECT_EQ(got, expected) << when << ": " << q << " case " << case_sensitive;
      EXPECT_EQ(answered[i].size(), std::min<std::size_t>(3, expected.size())) << when << ": " << q;
    }
  };
  auto known = answers(queries, true);
  expect_full_reads(known, "as indexed");
  // Files changed on disk since the index was built, with no update: rewritten with other
  // words, made not UTF-8, removed.
  std::string rewritten = dir.write("d3/f3.rs", "zzz config\nstate x.y\n\xC5\xBFtate 9_9 con_9\n");
  dir.write("d4/f4.rs", "recon\xC3\xA9 figure=\n");
  dir.write("d0/f0.rs", "config\n\xFF\n");
  std::filesystem::remove(files[5]);
  auto changed = answers(queries, true);
  expect_full_reads(changed, "changed on disk");
  // Every file now may have changed, so every file is read.
  report_written(files);
  auto read = answers(queries, true);
  ASSERT_EQ(changed.size(), read.size());
  std::size_t found = 0;
  for (std::size_t i = 0; i < changed.size(); ++i) {
    EXPECT_EQ(changed[i], read[i]) << queries[i / 4] << " case " << (i / 2) % 2 << " max " << (i % 2 ? 1000 : 3);
    found += read[i].size();
  }
  EXPECT_GT(found, 1000u);
  EXPECT_FALSE(search("zzz", opts(false, true)).empty()) << rewritten;
}

TEST_F(IndexTest, ResultLinesAreReadFromDiskAtSearchTime) {
  std::string file = dir.write("a.txt", "alpha one\nalpha two\n");
  build(dir.str(), Json{{"file_extensions", Json::array()}});
  dir.write("a.txt", "alpha changed\n");
  auto results = search("alpha", opts(true));
  ASSERT_EQ(results.size(), 1u);  // line 2 is gone
  EXPECT_EQ(results[0]["line_content"], "alpha changed");
}

// Lines of many more files than a query reads at once, some changed, removed or no longer
// UTF-8 after the build: each answer holds every line as it is on disk when searched, and a
// smaller limit gives that many of them.
TEST_F(IndexTest, ResultsOverManyFilesAreTheLinesOnDisk) {
  constexpr int kFiles = 700;
  auto name_of = [](int f) { return "d" + std::to_string(f % 7) + "/f" + std::to_string(f) + ".rs"; };
  // File f's lines as indexed (its odd lines hold "alpha"), or as changed since when `changed`.
  auto lines_of = [](int f, bool changed) {
    std::vector<std::string> lines;
    for (int line = 1; line <= 1 + f % 5; ++line)
      lines.push_back(line % 2 ? "let alpha" + std::to_string(f) + " = alpha;" : "nothing here");
    if (changed && f % 13 == 0) lines[0] = "alpha, written since";
    if (changed && f % 17 == 0) lines[0] = "alpha \xFF not UTF-8";
    return lines;
  };
  auto write = [&](int f, bool changed) {
    std::string text;
    for (const auto& line : lines_of(f, changed)) text += line + (f % 3 ? "\n" : "\r\n");
    dir.write(name_of(f), text);
  };
  for (int f = 0; f < kFiles; ++f) write(f, false);
  build(dir.str(), Json{{"file_extensions", Json::array()}});
  std::set<std::tuple<std::string, int, std::string>> on_disk;  // (file, line, text) holding "alpha"
  for (int f = 0; f < kFiles; ++f) {
    if (f % 11 == 0) {
      std::filesystem::remove(dir.at(name_of(f)));
      continue;
    }
    if (f % 13 == 0 || f % 17 == 0) write(f, true);
    auto lines = lines_of(f, true);
    for (int line = 1; line <= static_cast<int>(lines.size()); line += 2)
      if (utf8::is_valid(lines[line - 1])) on_disk.emplace(name_of(f), line, lines[line - 1]);
  }
  ASSERT_GT(on_disk.size(), 1000u);

  for (const char* query : {"alpha", "alph"}) {  // the word itself, and its lines by trigrams
    SCOPED_TRACE(query);
    Json all{{"case_sensitive", false},
             {"whole_word", std::string(query) == "alpha"},
             {"regex", false},
             {"max_results", 100000}};
    std::set<std::tuple<std::string, int, std::string>> found;
    for (const auto& r : search(query, all))
      found.emplace(r["path"].get<std::string>().substr(dir.str().size() + 1), r["line_number"].get<int>(),
                    r["line_content"].get<std::string>());
    EXPECT_EQ(found, on_disk);

    all["max_results"] = 150;
    auto some = search(query, all);
    ASSERT_EQ(some.size(), 150u);
    for (const auto& r : some)
      EXPECT_TRUE(on_disk.contains({r["path"].get<std::string>().substr(dir.str().size() + 1),
                                    r["line_number"].get<int>(), r["line_content"].get<std::string>()}))
          << r.dump();
  }
}

TEST_F(IndexTest, ClearKeepsTheRootAndFileIdsRestart) {
  dir.write("a.txt", "alpha\n");
  build(dir.str(), Json{{"file_extensions", Json::array()}});
  EXPECT_EQ(harness.ok("index_clear"), Json());
  EXPECT_EQ(harness.ok("index_stats"),
            (Json{{"total_files", 0}, {"total_words", 0}, {"memory_bytes", 0}, {"root_path", dir.str()}}));
  // A file indexed under another spelling of its path is a second file.
  EXPECT_EQ(update(dir.at("a.txt"), "created"), true);
  EXPECT_EQ(update(dir.str() + "//a.txt", "created"), true);
  EXPECT_EQ(harness.ok("index_stats")["total_files"], 2);
  EXPECT_EQ(search("alpha", opts(true)).size(), 2u);
}

}  // namespace
}  // namespace orbin
