// git_status through the dispatcher against `git status --porcelain=v1 -b` run directly, on a
// repository of 50,000 files with 1,000 changed. Goal: within 1.1x of the direct run, so that
// starting, reading and parsing add nothing next to git's own work.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "app/app.hpp"
#include "git/runner.hpp"
#include "core/dispatch.hpp"
#include "platform/process.hpp"

namespace {

using namespace orbin;
namespace fs = std::filesystem;

void run_git_or_die(const std::string& dir, std::vector<std::string> args) {
  auto spec = git::git_command();
  spec.cwd = dir;
  spec.args = std::move(args);
  spec.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", dir + "/../gitconfig"}};
  auto spawned = platform::spawn(spec);
  auto out = spawned ? platform::capture(*spawned) : Result<platform::Captured>(fail(spawned.error()));
  if (!out || out->status->code != 0) {
    std::fprintf(stderr, "set-up failed: %s\n", out ? out->err.c_str() : out.error().c_str());
    std::exit(1);
  }
}

// Made once per run: 50,000 files in 500 folders, committed, then 1,000 of them changed.
const std::string& repository() {
  static const std::string dir = [] {
    std::string root_pattern = (fs::temp_directory_path() / "orbin-bench-git-XXXXXX").string();
    fs::path root = mkdtemp(root_pattern.data());
    std::ofstream(root / "gitconfig") << "[user]\n\tname = Bench\n\temail = bench@example.test\n";
    fs::path repo = root / "repo";
    fs::create_directory(repo);
    for (int d = 0; d < 500; ++d) {
      fs::path folder = repo / ("dir" + std::to_string(d));
      fs::create_directory(folder);
      for (int f = 0; f < 100; ++f)
        std::ofstream(folder / ("file" + std::to_string(f) + ".txt")) << d << ":" << f << "\n";
    }
    run_git_or_die(repo, {"init", "-q"});
    run_git_or_die(repo, {"add", "."});
    run_git_or_die(repo, {"commit", "-q", "-m", "all files"});
    for (int i = 0; i < 1000; ++i)
      std::ofstream(repo / ("dir" + std::to_string(i % 500)) / ("file" + std::to_string(i / 500) + ".txt"))
          << "changed\n";
    return repo.string();
  }();
  return dir;
}

class WaitingRoute : public ReplyRoute {
 public:
  explicit WaitingRoute(std::atomic<int>& done) : done_(done) {}
  void resolve(std::string text) override {
    benchmark::DoNotOptimize(text.data());
    done_.fetch_add(1, std::memory_order_release);
    done_.notify_one();
  }
  void reject(std::string error) override {
    std::fprintf(stderr, "git_status failed: %s\n", error.c_str());
    std::exit(1);
  }

 private:
  std::atomic<int>& done_;
};

void BM_GitStatusCommand(benchmark::State& state) {
  const std::string& repo = repository();
  RecordingEventSink events;
  ManagedState managed;
  TaskPool tasks(2);
  AppHandle app{events, managed, tasks};
  Dispatcher dispatcher(command_registry(), app);
  std::atomic<int> done{0};
  int expected = 0;
  for (auto _ : state) {
    CommandCall call{"git_status", Json{{"path", repo}}, "main", Reply(std::make_unique<WaitingRoute>(done))};
    dispatcher.dispatch(call);
    ++expected;
    for (int now = done.load(std::memory_order_acquire); now < expected; now = done.load(std::memory_order_acquire))
      done.wait(now);
  }
}

void BM_GitStatusDirect(benchmark::State& state) {
  const std::string& repo = repository();
  for (auto _ : state) {
    auto spec = git::git_command();
    spec.cwd = repo;
    spec.args = {"status", "--porcelain=v1", "-b"};
    auto spawned = platform::spawn(spec);
    auto out = platform::capture(*spawned);
    benchmark::DoNotOptimize(out->out.data());
  }
}

BENCHMARK(BM_GitStatusDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_GitStatusCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
