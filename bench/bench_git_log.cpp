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
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/dispatch.hpp"
#include "figures.hpp"
#include "git/runner.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"

namespace {

using namespace orbin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::first_line_of;
using bench::load_average;
using bench::median;

constexpr int kCommits = 10000;
constexpr double kGoal = 1.2;
const char* const kFormat = "--format=%H%n%s%n%an%n%aI";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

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

platform::Captured run_git_or_die(const std::string& dir, std::vector<std::string> args,
                                  const std::string& input = {}) {
  auto spec = git::git_command();
  spec.cwd = dir;
  spec.args = std::move(args);
  if (!input.empty()) spec.stdin_mode = platform::Stdio::Pipe;
  auto spawned = platform::spawn(spec);
  if (!spawned) die("set-up failed: " + spawned.error());
  if (!input.empty()) {
    if (auto written = platform::write_all(spawned->stdin_pipe.get(), input); !written)
      die("set-up failed: " + written.error());
    spawned->stdin_pipe.reset();
  }
  auto out = platform::capture(*spawned);
  if (!out || out->status->code != 0) die("set-up failed: " + (out ? out->err : out.error()));
  return std::move(*out);
}

std::string make_repository(const fs::path& root) {
  std::ofstream(root / "gitconfig") << "[init]\n\tdefaultBranch = main\n";
  const fs::path repo = root / "repo";
  fs::create_directory(repo);
  run_git_or_die(repo, {"init", "-q"});
  run_git_or_die(repo, {"fast-import", "--quiet"}, history());
  run_git_or_die(repo, {"reset", "-q", "--hard", "main"});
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
  void reject(std::string error) override { die("git_log failed: " + error); }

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
    CommandCall call{"git_log", Json{{"path", repo}, {"limit", kCommits}}, "main",
                     Reply(std::make_unique<WaitingRoute>(done, answer))};
    dispatcher.dispatch(call);
    ++expected;
    for (int now = done.load(std::memory_order_acquire); now < expected; now = done.load(std::memory_order_acquire))
      done.wait(now);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
};

// Raw git into a pipe read to its end; `block_writes` as ours runs it.
double run_raw(const std::string& repo, bool block_writes, std::size_t& bytes) {
  auto spec = git::git_command();
  spec.cwd = repo;
  spec.env.clear();
  if (block_writes) spec.env = {{"GIT_FLUSH", "0"}};
  spec.args = {"log", kFormat, "-" + std::to_string(kCommits)};
  const auto start = Clock::now();
  auto spawned = platform::spawn(spec);
  if (!spawned) die("git: " + spawned.error());
  auto out = platform::capture(*spawned);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!out || out->status->code != 0) die("git log failed");
  bytes = out->out.size();
  return ms;
}

std::size_t count_records(const std::string& answer) {
  std::size_t n = 0;
  for (auto at = answer.find("{\"hash\":"); at != std::string::npos; at = answer.find("{\"hash\":", at + 8)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = 21;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--pairs") pairs = std::max(1, std::atoi(argv[i + 1]));

  std::string pattern = (fs::temp_directory_path() / "orbin-bench-git-log-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  // Set before any child starts: children copy the environment of the first start.
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", (root / "gitconfig").c_str(), 1);
  const std::string repo = make_repository(root);

  std::printf("machine: %s, %ld cores; %s\n",
              first_line_of("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'").c_str(),
              sysconf(_SC_NPROCESSORS_ONLN), first_line_of("git --version").c_str());

  Ours ours;
  std::vector<double> ours_ms, raw_ms, blocks_ms, ratios, block_ratios;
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
    blocks_ms.push_back(times[2]);
    ratios.push_back(times[0] / times[1]);
    block_ratios.push_back(times[0] / times[2]);
  }
  const std::size_t records = count_records(ours.answer);
  std::printf(
      "git_log of %d commits (%zu records, %zu bytes of git output, %zu of answer), %d turns; load average %s\n",
      kCommits, records, raw_bytes, ours.answer.size(), pairs, load_average().c_str());
  std::printf("%-34s %10s\n", "side", "median ms");
  std::printf("%-34s %10.1f\n", "git_log (dispatcher, answer text)", median(ours_ms));
  std::printf("%-34s %10.1f\n", "git log into a pipe", median(raw_ms));
  std::printf("%-34s %10.1f\n", "git log, GIT_FLUSH=0", median(blocks_ms));
  const double ratio = median(ratios);
  std::printf("git_log / git log: %.2f (goal <= %.1f: %s); git_log / git log with GIT_FLUSH=0: %.2f; load average %s\n",
              ratio, kGoal, ratio <= kGoal ? "met" : "MISSED", median(block_ratios), load_average().c_str());

  std::error_code ec;
  fs::remove_all(root, ec);
  if (records != static_cast<std::size_t>(kCommits)) die("git_log answered " + std::to_string(records) + " records");
  return 0;
}
