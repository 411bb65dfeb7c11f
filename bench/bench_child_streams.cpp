// Child-process streams with a sink that only counts:
// - debug adapter round trip (send -> cat -> "debug-output"); goal: p99 under 0.5 ms;
// - task output throughput through the reader threads, against `cat` of the same stream into
//   a pipe drained by a bare read loop (the limit);
// - one logger line appended (open, write, close); goal: 5-20 microseconds;
// - exec of a program writing 200 MB.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "app/app.hpp"
#include "commands/exec.hpp"
#include "core/dispatch.hpp"
#include "sessions/debug_adapters.hpp"
#include "sessions/loggers.hpp"
#include "sessions/tasks.hpp"

namespace {

using namespace orbin;

// Events may come from reader threads while a benchmark waits, so the counts are atomics. An exit
// returns before the piece count, so it wakes only those waiting on exits.
class CountingSink : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    if (event == "task-exit") {
      exits.fetch_add(1, std::memory_order_release);
      exits.notify_all();
      return;
    }
    // Bytes go up before pieces, so a waiter that sees the new piece with an acquire load also
    // sees its bytes. A payload without "data" still counts as a piece.
    if (payload.contains("data")) bytes.fetch_add(payload["data"].get_ref<const std::string&>().size());
    pieces.fetch_add(1, std::memory_order_release);
    pieces.notify_all();
  }
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> pieces{0};
  std::atomic<std::uint64_t> exits{0};
};

// The handle is declared last because it is built from the three members above it. The counts are
// never reset between benchmarks, so waits compare against a value read beforehand.
struct App {
  CountingSink sink;
  ManagedState state;
  TaskPool tasks{4};
  AppHandle handle{sink, state, tasks};
};

// Never freed: reader threads may still hold it when a benchmark ends.
App& app() {
  static App* instance = new App;
  return *instance;
}

void BM_DebugRoundTrip(benchmark::State& state) {
  auto store = std::make_shared<sessions::DebugAdapterStore>();
  auto id = store->spawn(app().handle, {"cat", std::nullopt, std::nullopt, std::nullopt});
  if (!id) return state.SkipWithError(id.error().c_str());
  std::vector<double> micros;
  for (auto _ : state) {
    // Read before the send: if the echo arrived before this load, the loop below would wait for a
    // second piece that never comes.
    auto before = app().sink.pieces.load(std::memory_order_acquire);
    auto start = std::chrono::steady_clock::now();
    (void)store->send(*id, "Content-Length: 2\r\n\r\n{}");
    // wait(now) returns at once if the count has already moved on from now, so a piece landing
    // between the load and the wait is not lost.
    for (auto now = app().sink.pieces.load(std::memory_order_acquire); now == before;
         now = app().sink.pieces.load(std::memory_order_acquire))
      app().sink.pieces.wait(now);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  // With the 5000 iterations set below, the sorted samples are read at index 2500 here and 4950
  // for p99, which leaves 49 slower ones above it.
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  (void)store->kill(*id);
}

// Writes 200,000,000 letters without a newline. The same number is passed to SetBytesProcessed in
// three benchmarks, so changing it here alone would falsify their rates.
constexpr const char* kStream = "head -c 200000000 /dev/zero | tr '\\0' a";

void BM_TaskOutputThroughput(benchmark::State& state) {
  auto store = std::make_shared<sessions::TaskProcessStore>();
  for (auto _ : state) {
    // Taken before the spawn, so even a task that ends at once raises the count past this value.
    auto exits = app().sink.exits.load();
    auto id = store->spawn(app().handle, {kStream, std::nullopt, std::nullopt, std::nullopt, true});
    if (!id) return state.SkipWithError(id.error().c_str());
    for (auto now = app().sink.exits.load(); now == exits; now = app().sink.exits.load()) app().sink.exits.wait(now);
    (void)store->kill(*id);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 200000000);
}

void BM_BareReadLoopThroughput(benchmark::State& state) {
  for (auto _ : state) {
    platform::SpawnSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", kStream};
    auto spawned = platform::spawn(spec);
    std::vector<char> buffer(8192);
    std::uint64_t total = 0;
    // Ends on 0 at end of stream, or on a negative error. The pipe is drained before the wait on
    // the child, which would otherwise block on a full pipe and never exit.
    for (ssize_t n; (n = ::read(spawned->stdout_pipe.get(), buffer.data(), buffer.size())) > 0;) total += n;
    benchmark::DoNotOptimize(total);
    (void)spawned->child->wait();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 200000000);
}

void BM_LogWrite(benchmark::State& state) {
  // mkdtemp replaces the six X characters in place, so the pattern must be a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "orbin-bench-log-XXXXXX").string();
  std::filesystem::path dir = mkdtemp(pattern.data());
  sessions::LoggerStore store;
  auto id = store.create("bench", (dir / "bench.log").string(), 0);
  for (auto _ : state) (void)store.write(id, 1, "a log line of ordinary length, about sixty bytes or so");
  std::filesystem::remove_all(dir);
}

void BM_Exec200MB(benchmark::State& state) {
  Dispatcher dispatcher(command_registry(), app().handle);
  std::atomic<int> done{0};
  // A rejection is counted through resolve with an empty text, so a failed call still ends the
  // wait below.
  class Route : public ReplyRoute {
   public:
    explicit Route(std::atomic<int>& d) : done_(d) {}
    void resolve(std::string text) override {
      benchmark::DoNotOptimize(text.data());
      done_.fetch_add(1);
      done_.notify_all();
    }
    void reject(std::string) override { resolve({}); }

   private:
    std::atomic<int>& done_;
  };
  int expected = 0;
  for (auto _ : state) {
    CommandCall call{"exec", Json{{"command", "/bin/sh"}, {"args", {"-c", kStream}}}, "main",
                     Reply(std::make_unique<Route>(done))};
    dispatcher.dispatch(call);
    ++expected;
    // The count runs on across iterations: the third call waits until done reaches 3.
    for (int now = done.load(); now < expected; now = done.load()) done.wait(now);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 200000000);
}

// Real time is used because the work happens in other threads and in a child process, which the
// calling thread's CPU time would leave out.
BENCHMARK(BM_DebugRoundTrip)->UseRealTime()->Iterations(5000);
BENCHMARK(BM_TaskOutputThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BareReadLoopThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LogWrite)->Iterations(10000);
BENCHMARK(BM_Exec200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
