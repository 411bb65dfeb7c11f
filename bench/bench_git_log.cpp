// git_log through the real dispatcher against raw `git log` with the same format, over a
// repository of 10,000 commits made here by `git fast-import` from a fixed seed. Goal: ours
// within 1.2x of raw git, so that starting git, reading it and building the answer add little
// to git's own walk.
//
//   bench_git_log [--pairs N]
//
// Our side is timed from the call to the answer's text (serialisation included). Raw git is
// started by the same process layer and read to its end through a pipe, as a reader of its
// output would; it runs twice per turn: as a user's pipe gets it (git then flushes after every
// commit) and with GIT_FLUSH=0, as ours runs it (shown beside, no goal). A turn runs the three
// sides one right after the other, a different one first each turn, so load from elsewhere
// falls on all of them alike; the ratio is the median of the turns' ratios, the times each
// side's median.
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "command_answer.hpp"
#include "git_sides.hpp"

namespace {

using namespace orbin;
namespace fs = std::filesystem;
using bench::load_average;

constexpr int kCommits = 10000;
constexpr double kGoal = 1.2;
const char* const kFormat = "--format=%H%n%s%n%an%n%aI";

// The fast-import stream: each commit changes one of 200 files; subjects and authors drawn
// from small vocabularies (a few names outside ASCII, a few subjects with quotes).
std::string history() {
  std::mt19937 random(20240301);
  const std::vector<std::string> authors = {"Ada Lovelace",  "Grace Hopper", "Zoë Müller", "José Ramírez",
                                            "Linus Example", "Margaret H.",  "Ken T.",     "Barbara L."};
  const std::vector<std::string> words = {"fix",    "parser", "buffer",     "window", "render", "cache",  "index",
                                          "search", "commit", "branch",     "merge",  "update", "remove", "add",
                                          "tests",  "docs",   "\"quoted\"", "path",   "thread", "memory"};
  std::string out;
  for (int i = 0; i < kCommits; ++i) {
    std::string subject = words[random() % words.size()];
    for (int n = 3 + static_cast<int>(random() % 8); n > 0; --n) subject += " " + words[random() % words.size()];
    const std::string& author = authors[random() % authors.size()];
    const long when = 1600000000L + i * 600L;
    const std::string content = "revision " + std::to_string(i) + "\n";
    out += "commit refs/heads/main\nmark :" + std::to_string(i + 1) + "\n";
    out +=
        "author " + author + " <author" + std::to_string(i % 8) + "@example.test> " + std::to_string(when) + " +0100\n";
    out += "committer Bench <bench@example.test> " + std::to_string(when) + " +0100\n";
    out += "data " + std::to_string(subject.size() + 1) + "\n" + subject + "\n";
    if (i > 0) out += "from :" + std::to_string(i) + "\n";
    out += "M 100644 inline file" + std::to_string(random() % 200) + ".txt\n";
    out += "data " + std::to_string(content.size()) + "\n" + content + "\n";
  }
  return out;
}

std::string make_repository(const fs::path& root) {
  const fs::path repo = root / "repo";
  fs::create_directory(repo);
  bench::run_git_or_die(repo, {"init", "-q"});
  bench::run_git_or_die(repo, {"fast-import", "--quiet"}, history());
  bench::run_git_or_die(repo, {"reset", "-q", "--hard", "main"});
  return repo.string();
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = bench::pairs_argument(argc, argv, 21);
  const fs::path root = bench::git_bench_folder("orbin-bench-git-log", "[init]\n\tdefaultBranch = main\n");
  const std::string repo = make_repository(root);

  bench::TimedCalls ours;
  std::size_t raw_bytes = 0;
  // Raw git as a user's pipe gets it (git then flushes after every commit), and as ours runs it.
  const std::vector<std::string> raw = {"log", kFormat, "-" + std::to_string(kCommits)};
  const auto times =
      bench::paired_turns(pairs, {[&] {
                                    return ours.run("git_log", Json{{"path", repo}, {"limit", kCommits}});
                                  },
                                  [&] { return bench::timed_git(repo, raw, {}, raw_bytes); },
                                  [&] {
                                    return bench::timed_git(repo, raw, {{"GIT_FLUSH", "0"}}, raw_bytes);
                                  }});
  const std::size_t records = bench::occurrences(ours.answer(), "{\"hash\":");
  std::printf(
      "git_log of %d commits (%zu records, %zu bytes of git output, %zu of answer), %d turns; load average %s\n",
      kCommits, records, raw_bytes, ours.answer().size(), pairs, load_average().c_str());
  bench::print_sides({{"git_log (dispatcher, answer text)", times[0]},
                      {"git log into a pipe", times[1]},
                      {"git log, GIT_FLUSH=0", times[2]}},
                     kGoal);

  std::error_code ec;
  fs::remove_all(root, ec);
  if (records != static_cast<std::size_t>(kCommits))
    bench::die("git_log answered " + std::to_string(records) + " records");
  return 0;
}
