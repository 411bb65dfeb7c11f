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
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/dispatch.hpp"
#include "figures.hpp"
#include "git/runner.hpp"
#include "platform/process.hpp"

namespace {

using namespace orbin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::first_line_of;
using bench::load_average;
using bench::median;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
constexpr int kChanged = 1000;
constexpr double kGoal = 1.1;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

void run_git_or_die(const std::string& dir, std::vector<std::string> args) {
  auto spec = git::git_command();
  spec.cwd = dir;
  spec.args = std::move(args);
  auto spawned = platform::spawn(spec);
  auto out = spawned ? platform::capture(*spawned) : Result<platform::Captured>(fail(spawned.error()));
  if (!out || out->status->code != 0) die("set-up failed: " + (out ? out->err : out.error()));
}

std::string make_repository(const fs::path& root) {
  std::ofstream(root / "gitconfig") << "[user]\n\tname = Bench\n\temail = bench@example.test\n"
                                    << "[init]\n\tdefaultBranch = main\n";
  const fs::path repo = root / "repo";
  fs::create_directory(repo);
  for (int d = 0; d < kFolders; ++d) {
    fs::path folder = repo / ("dir" + std::to_string(d));
    fs::create_directory(folder);
    for (int f = 0; f < kFilesPerFolder; ++f)
      std::ofstream(folder / ("file" + std::to_string(f) + ".txt")) << d << ":" << f << "\n";
  }
  run_git_or_die(repo, {"init", "-q"});
  run_git_or_die(repo, {"add", "."});
  run_git_or_die(repo, {"commit", "-q", "-m", "all files"});
  for (int i = 0; i < kChanged; ++i)
    std::ofstream(repo / ("dir" + std::to_string(i % kFolders)) / ("file" + std::to_string(i / kFolders) + ".txt"))
        << "changed\n";
  return repo.string();
}

class WaitingRoute : public ReplyRoute {
 public:
  WaitingRoute(std::atomic<int>& done, std::string& answer) : done_(done), answer_(answer) {}
  void resolve(std::string text) override {
    answer_ = std::move(text);
    done_.fetch_add(1, std::memory_order_release);
    done_.notify_one();
  }
  void reject(std::string error) override { die("git_status failed: " + error); }

 private:
  std::atomic<int>& done_;
  std::string& answer_;
};

struct Ours {
  RecordingEventSink events;
  ManagedState managed;
  TaskPool tasks{2};
  AppHandle app{events, managed, tasks};
  Dispatcher dispatcher{command_registry(), app};
  std::atomic<int> done{0};
  int expected = 0;
  std::string answer;

  double run(const std::string& repo) {
    const auto start = Clock::now();
    CommandCall call{"git_status", Json{{"path", repo}}, "main", Reply(std::make_unique<WaitingRoute>(done, answer))};
    dispatcher.dispatch(call);
    ++expected;
    for (int now = done.load(std::memory_order_acquire); now < expected; now = done.load(std::memory_order_acquire))
      done.wait(now);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
};

double run_raw(const std::string& repo, bool without_locks, std::size_t& bytes) {
  auto spec = git::git_command();
  spec.cwd = repo;
  spec.env.clear();
  spec.args = {"status", "--porcelain=v1", "-b"};
  if (without_locks) spec.args.insert(spec.args.begin(), "--no-optional-locks");
  const auto start = Clock::now();
  auto spawned = platform::spawn(spec);
  if (!spawned) die("git: " + spawned.error());
  auto out = platform::capture(*spawned);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!out || out->status->code != 0) die("git status failed");
  bytes = out->out.size();
  return ms;
}

std::size_t count_changes(const std::string& answer) {
  std::size_t n = 0;
  for (auto at = answer.find("{\"path\":"); at != std::string::npos; at = answer.find("{\"path\":", at + 8)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = 11;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--pairs") pairs = std::max(1, std::atoi(argv[i + 1]));

  std::string pattern = (fs::temp_directory_path() / "orbin-bench-git-status-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  // Set before any child starts: children copy the environment of the first start.
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", (root / "gitconfig").c_str(), 1);
  const std::string repo = make_repository(root);

  std::printf("machine: %s, %ld cores; %s\n",
              first_line_of("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'").c_str(),
              sysconf(_SC_NPROCESSORS_ONLN), first_line_of("git --version").c_str());

  Ours ours;
  std::vector<double> ours_ms, raw_ms, unlocked_ms, ratios, unlocked_ratios;
  std::size_t raw_bytes = 0;
  for (int turn = 0; turn <= pairs; ++turn) {  // turn 0 warms up
    double times[3] = {};
    for (int k = 0; k < 3; ++k) {
      switch ((turn + k) % 3) {
        case 0:
          times[0] = ours.run(repo);
          break;
        case 1:
          times[1] = run_raw(repo, false, raw_bytes);
          break;
        default:
          times[2] = run_raw(repo, true, raw_bytes);
      }
    }
    if (turn == 0) continue;
    ours_ms.push_back(times[0]);
    raw_ms.push_back(times[1]);
    unlocked_ms.push_back(times[2]);
    ratios.push_back(times[0] / times[1]);
    unlocked_ratios.push_back(times[0] / times[2]);
  }
  const std::size_t changes = count_changes(ours.answer);
  std::printf(
      "git_status of %d files (%zu changes, %zu bytes of git output, %zu of answer), %d turns; load average %s\n",
      kFolders * kFilesPerFolder, changes, raw_bytes, ours.answer.size(), pairs, load_average().c_str());
  std::printf("%-38s %10s\n", "side", "median ms");
  std::printf("%-38s %10.1f\n", "git_status (dispatcher, answer text)", median(ours_ms));
  std::printf("%-38s %10.1f\n", "git status into a pipe", median(raw_ms));
  std::printf("%-38s %10.1f\n", "git status, --no-optional-locks", median(unlocked_ms));
  const double ratio = median(ratios);
  std::printf(
      "git_status / git status: %.2f (goal <= %.1f: %s); git_status / git status with --no-optional-locks: %.2f; "
      "load average %s\n",
      ratio, kGoal, ratio <= kGoal ? "met" : "MISSED", median(unlocked_ratios), load_average().c_str());

  std::error_code ec;
  fs::remove_all(root, ec);
  if (changes != static_cast<std::size_t>(kChanged)) die("git_status answered " + std::to_string(changes) + " changes");
  return 0;
}
