// git_status through the real dispatcher against raw `git status --porcelain=v1 -b`, on a
// repository of 100,000 files in 1,000 folders with 1,000 of them changed. Goal: ours within
// 1.1x of raw git, so that reading the repository's settings before the run (the gits that say
// which settings name a program, and the submodules' index listing kept per index state),
// starting git, reading and parsing add little to git's own work.
//
//   bench_git_status [--pairs N]
//
// Our side is timed from the call to the answer's text. Raw git runs as a user's terminal
// would start it, through the same process layer and read to its end through a pipe; it also
// runs with --no-optional-locks, as ours does (shown beside, no goal). A turn runs the three
// sides one right after the other, a different one first each turn, so load from elsewhere
// falls on all of them alike; the ratio is the median of the turns' ratios.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "command_answer.hpp"
#include "git_sides.hpp"

namespace {

using namespace orbin;
namespace fs = std::filesystem;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
constexpr int kChanged = 1000;
constexpr double kGoal = 1.1;

std::string make_repository(const fs::path& root) {
  const fs::path repo = root / "repo";
  fs::create_directory(repo);
  for (int d = 0; d < kFolders; ++d) {
    fs::path folder = repo / ("dir" + std::to_string(d));
    fs::create_directory(folder);
    for (int f = 0; f < kFilesPerFolder; ++f)
      std::ofstream(folder / ("file" + std::to_string(f) + ".txt")) << d << ":" << f << "\n";
  }
  bench::run_git_or_die(repo, {"init", "-q"});
  bench::run_git_or_die(repo, {"add", "."});
  bench::run_git_or_die(repo, {"commit", "-q", "-m", "all files"});
  for (int i = 0; i < kChanged; ++i)
    std::ofstream(repo / ("dir" + std::to_string(i % kFolders)) / ("file" + std::to_string(i / kFolders) + ".txt"))
        << "changed\n";
  return repo.string();
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = bench::pairs_argument(argc, argv, 11);
  const fs::path root =
      bench::git_bench_folder("orbin-bench-git-status",
                              "[user]\n\tname = Bench\n\temail = bench@example.test\n[init]\n\tdefaultBranch = main\n");
  const std::string repo = make_repository(root);

  bench::TimedCalls ours;
  std::size_t raw_bytes = 0;
  const std::vector<std::string> raw = {"status", "--porcelain=v1", "-b"};
  std::vector<std::string> unlocked = raw;
  unlocked.insert(unlocked.begin(), "--no-optional-locks");
  const auto times = bench::paired_turns(pairs, {[&] {
                                                   return ours.run("git_status", Json{{"path", repo}});
                                                 },
                                                 [&] { return bench::timed_git(repo, raw, {}, raw_bytes); },
                                                 [&] { return bench::timed_git(repo, unlocked, {}, raw_bytes); }});
  const std::size_t changes = bench::occurrences(ours.answer(), "{\"path\":");
  std::printf(
      "git_status of %d files (%zu changes, %zu bytes of git output, %zu of answer), %d turns; load average %s\n",
      kFolders * kFilesPerFolder, changes, raw_bytes, ours.answer().size(), pairs, bench::load_average().c_str());
  bench::print_sides({{"git_status (dispatcher, answer text)", times[0]},
                      {"git status into a pipe", times[1]},
                      {"git status, --no-optional-locks", times[2]}},
                     kGoal);

  std::error_code ec;
  fs::remove_all(root, ec);
  if (changes != static_cast<std::size_t>(kChanged))
    bench::die("git_status answered " + std::to_string(changes) + " changes");
  return 0;
}
