#include "search/file_search.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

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

// Records of the form line:column:line text, counting the bytes written.
class CountingWriter : public TextMatchWriter {
 public:
  std::unique_ptr<FileRecords> start_file(std::string_view) const override {
    return std::make_unique<Records>(written_);
  }
  std::size_t written() const { return written_.load(); }

 private:
  class Records : public FileRecords {
   public:
    explicit Records(std::atomic<std::size_t>& written) : written_(written) {}
    void write(std::string& out, const TextSearcher::Match& m) override {
      std::size_t before = out.size();
      out.append(std::to_string(m.line_number) + ":" + std::to_string(m.column) + ":");
      out.append(m.line);
      written_ += out.size() - before;
    }

   private:
    std::atomic<std::size_t>& written_;
  };
  mutable std::atomic<std::size_t> written_{0};
};

struct TextAnswer {
  bool whole;
  std::string text;
  std::size_t written;
};

TextAnswer find_text_in(const testing::TempDir& root, const std::string& query, std::uint64_t max_results,
                        std::size_t max_bytes) {
  auto searcher = TextSearcher::create(query, false, false);
  CountingWriter writer;
  TextAnswer answer{false, "[", 0};
  const TextSearchEnd end =
      find_text(root.str(), *searcher, SearchScope{}, max_results, 1 << 20, writer, ",", max_bytes, answer.text);
  answer.whole = end == TextSearchEnd::Answered;
  // An answer given up leaves the text it was given as it was.
  if (!answer.whole) {
    EXPECT_EQ(answer.text, "[");
  }
  answer.written = writer.written();
  return answer;
}

TextAnswer find_the(const testing::TempDir& root, std::uint64_t max_results, std::size_t max_bytes) {
  return find_text_in(root, "the", max_results, max_bytes);
}

std::vector<std::string> sorted_records(std::string text) {
  std::vector<std::string> records;
  std::size_t at = 1;  // past the opening bracket
  while (at <= text.size()) {
    std::size_t end = std::min(text.find(',', at), text.size());
    records.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::sort(records.begin(), records.end());
  return records;
}

// A search rooted at a folder named like a skipped folder, or hidden, searches that folder (it
// is what the user opened); below the root the names are left out as anywhere else.
TEST(SearchRoot, IsSearchedWhateverItsNameWhileTheSameNamesBelowItAreSkipped) {
  const std::vector<std::string> roots{"node_modules", "target",      ".git",  "dist",   "build",
                                       "out",          "__pycache__", ".next", ".cache", ".hidden"};
  auto searcher = TextSearcher::create("needle", false, false);
  ASSERT_TRUE(searcher);
  for (const auto& name : roots) {
    SCOPED_TRACE(name);
    testing::TempDir dir;
    dir.write(name + "/found.txt", "a needle\n");
    dir.write(name + "/src/deeper.txt", "another needle\n");
    // Below the root, the same name and hidden entries are skipped.
    dir.write(name + "/" + name + "/skipped.txt", "needle\n");
    dir.write(name + "/build/skipped.txt", "needle\n");
    dir.write(name + "/.hid/skipped.txt", "needle\n");
    const std::string root = dir.at(name);

    std::vector<std::string> names;
    for (const auto& m : find_files(root, "", SearchScope{}, 100)) names.push_back(m.path.substr(root.size() + 1));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"found.txt", "src/deeper.txt"}));

    CountingWriter writer;
    std::string text = "[";
    ASSERT_EQ(find_text(root, *searcher, SearchScope{}, 100, 1 << 20, writer, ",", 1 << 20, text),
              TextSearchEnd::Answered);
    EXPECT_EQ(sorted_records(text), (std::vector<std::string>{"1:2:a needle", "1:8:another needle"}));
  }
}

// A long line with many matches makes records far longer than the files: an answer that would
// pass the bound is refused, early; one that reaches it exactly is whole and unchanged.
TEST(FindText, AnswerBound) {
  testing::TempDir small;
  std::string line;
  for (int i = 0; i < 500; ++i) line += "The other ";  // 1,000 matches of 5 KB records
  small.write("long.txt", line + "\nno match\n" + line.substr(0, 40) + "\n");
  small.write("a/short.txt", "then\nbathe them\n");
  const TextAnswer whole = find_the(small, 1000000, std::numeric_limits<std::size_t>::max());
  ASSERT_TRUE(whole.whole);
  ASSERT_EQ(sorted_records(whole.text).size(), 1000u + 8 + 3);
  const std::size_t size = whole.text.size();

  TextAnswer at_bound = find_the(small, 1000000, size);
  EXPECT_TRUE(at_bound.whole);
  EXPECT_EQ(sorted_records(at_bound.text), sorted_records(whole.text));
  EXPECT_FALSE(find_the(small, 1000000, size - 1).whole);
  EXPECT_FALSE(find_the(small, 1000000, 100).whole);

  // Records past max_results are never taken, so they do not count against the bound.
  testing::TempDir one;
  one.write("long.txt", line + "\n");
  const TextAnswer first = find_the(one, 10, std::numeric_limits<std::size_t>::max());
  ASSERT_TRUE(first.whole);
  TextAnswer first_at_bound = find_the(one, 10, first.text.size());
  EXPECT_TRUE(first_at_bound.whole);
  EXPECT_EQ(first_at_bound.text, first.text);
  EXPECT_FALSE(find_the(one, 11, first.text.size()).whole);

  // Blocks written side by side pass the bound together, though the answer keeps only one.
  testing::TempDir copies;
  for (int i = 0; i < 32; ++i) copies.write("f" + std::to_string(i) + ".txt", line + "\n" + line + "\n");
  const TextAnswer one_copy = find_the(one, 1000, std::numeric_limits<std::size_t>::max());
  TextAnswer of_copies = find_the(copies, 1000, one_copy.text.size());
  EXPECT_TRUE(of_copies.whole);
  EXPECT_EQ(of_copies.text, one_copy.text);

  // Unbounded, these files would make 1 GB of records: every worker stops soon after the bound.
  testing::TempDir many;
  for (int i = 0; i < 40; ++i) many.write("f" + std::to_string(i) + ".txt", line + line + "\n" + line + "\n");
  constexpr std::size_t kBound = 1 << 20;
  const TextAnswer refused = find_the(many, 1000000, kBound);
  EXPECT_FALSE(refused.whole);
  EXPECT_LT(refused.written, 64 * kBound);
}

// The process's address space, from the kernel's own count.
std::size_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// Files of `lines_each` copies of `line`.
void write_files(testing::TempDir& root, int files, int lines_each, const std::string& line) {
  std::string text;
  for (int i = 0; i < lines_each; ++i) text += line + "\n";
  for (int i = 0; i < files; ++i) root.write("f" + std::to_string(i) + ".txt", text);
}

// Runs `search` on `threads` threads, each of which has started and used the heap (which gives
// it an arena of its own) before `search` runs.
template <class Search>
void on_started_threads(int threads, Search search) {
  tbb::global_control allowed(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
  tbb::task_arena arena(threads);
  arena.execute([&] {
    std::atomic<int> arrived{0};
    tbb::parallel_for(0, threads, 1, [&](int) {
      auto used = std::make_unique<std::string>(100, 'x');
      ++arrived;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (arrived.load() < threads && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    });
    search();
  });
}

// The room a search asks for goes back when it ends. The search runs on more threads than a
// small machine has cores, so that room kept by each thread would show.
TEST(FindText, AddressSpaceAfterASearchIsBackWithinABoundOfBefore) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer keeps freed memory mapped for a while";
#endif
  testing::TempDir root;
  // Every file matches, so that every thread that searches one writes records.
  write_files(root, 64, 2000, "the line of the file");
  std::size_t before = 0, after = 0, records = 0;
  on_started_threads(8, [&] {
    // A search that finds nothing has each thread read files first.
    ASSERT_TRUE(find_text_in(root, "zqxjkv_never_found", 1000000, 1 << 30).whole);
    before = address_space_bytes();
    {
      TextAnswer answer = find_the(root, 100000000, 1 << 30);
      ASSERT_TRUE(answer.whole);
      records = sorted_records(answer.text).size();
    }
    after = address_space_bytes();
  });
  EXPECT_EQ(records, 64u * 2000 * 2);
  EXPECT_LT(static_cast<double>(after) - static_cast<double>(before), 128.0 * (1 << 20))
      << "before " << before << " after " << after;
}

// A growth the system refuses gives the search up with its own answer and the caller's text as
// it was, whichever growth it was (the answer's, a file's records). The refusal comes from an
// address-space limit, in a process of its own, set once its threads have started.
TEST(FindTextDeathTest, MemoryRefusedGivesTheSearchUpWithTheTextAsItWas) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer maps terabytes of shadow, which no address-space limit allows";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir root;
  // About 90 MiB of records from 8 MB of files.
  write_files(root, 100, 2000, "the the the the the the the the the the");
  EXPECT_EXIT(
      {
        on_started_threads(4, [&] {
          if (!find_text_in(root, "zqxjkv_never_found", 1000000, 1 << 30).whole) std::_Exit(2);
          constexpr std::size_t kHeadroom = 32 << 20;
          struct rlimit limit {
            address_space_bytes() + kHeadroom, RLIM_INFINITY
          };
          if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
          auto searcher = TextSearcher::create("the", false, false);
          CountingWriter writer;
          std::string text = "[";
          TextSearchEnd end = TextSearchEnd::Answered;
          try {
            end = find_text(root.str(), *searcher, SearchScope{}, 100000000, 1 << 20, writer, ",", 1 << 30, text);
          } catch (...) {
            std::_Exit(4);
          }
          std::_Exit(end == TextSearchEnd::OutOfMemory && text == "[" ? 0 : 5);
        });
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orbin
