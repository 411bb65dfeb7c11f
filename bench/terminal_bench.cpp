// Streaming-terminal throughput: 200 MB of output (`yes` in raw mode) through a terminal
// session into an event sink that serialises every payload, against a bare loop reading the
// same kind of pty (the limit). Goal: the session keeps at least 70% of the bare loop's MB/s.
// BM_SlowConsumerMemory runs `yes` without end into a sink that lags and reports how much the
// process grew meanwhile: the reader waits on the sink, so the growth stays bounded.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "terminal/streaming_store.hpp"
#include "platform/pty.hpp"

using orbin::terminal::StreamingTerminalStore;
using orbin::terminal::TerminalSpawnOptions;

namespace {

using namespace orbin;

constexpr long long kBytes = 200LL * 1000 * 1000;

std::string producer(long long bytes) { return "stty raw -echo; yes | head -c " + std::to_string(bytes); }

// Serialises each payload, as the bridge to the web view does, and counts the input bytes.
class CountingSink : public EventSink {
 public:
  explicit CountingSink(std::chrono::microseconds lag = {}) : lag_(lag) {}
  void emit(std::string_view event, const Json& payload) override {
    std::string text = payload.dump();
    benchmark::DoNotOptimize(text.data());
    if (event == "terminal-data") bytes_ += payload["data"].get_ref<const std::string&>().size();
    if (lag_.count() > 0) std::this_thread::sleep_for(lag_);
    if (event == "terminal-exit") {
      std::lock_guard lock(mutex_);
      ended_ = true;
      cv_.notify_all();
    }
  }
  void wait_for_exit() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return ended_; });
    ended_ = false;
  }
  std::atomic<long long> bytes_{0};

 private:
  std::chrono::microseconds lag_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ended_ = false;
};

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

void BM_BareLoop(benchmark::State& state) {
  long long total = 0;
  for (auto _ : state) {
    auto pty = platform::Pty::open({24, 80});
    auto reader = pty->reader();
    platform::SpawnSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", producer(kBytes)};
    auto child = platform::spawn_on_pty(*pty, spec);
    std::vector<char> buffer(8192);
    for (;;) {
      auto n = reader->read(buffer.data(), buffer.size());
      if (!n || *n == 0) break;
      total += static_cast<long long>(*n);
    }
    (void)(*child)->wait();
  }
  state.SetBytesProcessed(total);
}

void BM_StreamingTerminal(benchmark::State& state) {
  auto store = std::make_shared<StreamingTerminalStore>();
  CountingSink sink;
  for (auto _ : state) {
    TerminalSpawnOptions options;
    options.shell = "/bin/sh";
    options.args = std::vector<std::string>{"-c", producer(kBytes)};
    if (!store->spawn(sink, options)) state.SkipWithError("spawn failed");
    sink.wait_for_exit();
  }
  state.SetBytesProcessed(sink.bytes_);
}

void BM_SlowConsumerMemory(benchmark::State& state) {
  auto store = std::make_shared<StreamingTerminalStore>();
  CountingSink sink(std::chrono::microseconds(200));
  long grown = 0;
  for (auto _ : state) {
    long before = resident_kib();
    TerminalSpawnOptions options;
    options.shell = "/bin/sh";
    options.args = std::vector<std::string>{"-c", "stty raw -echo; exec yes"};
    auto id = store->spawn(sink, options);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    grown = resident_kib() - before;
    (void)store->kill(*id);
    sink.wait_for_exit();
  }
  state.counters["rss_growth_kib"] = static_cast<double>(grown);
  state.SetBytesProcessed(sink.bytes_);
}

BENCHMARK(BM_BareLoop)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_StreamingTerminal)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SlowConsumerMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
