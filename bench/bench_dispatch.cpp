// Dispatch overhead: argument text parsed, three arguments decoded, a trivial body run and its
// answer serialised; and the round trip of an asynchronous command through the shared pool.
// Goals: plain under 2 microseconds, asynchronous round trip under 50 microseconds.
#include <benchmark/benchmark.h>

#include <atomic>

#include "core/dispatch.hpp"
#include "core/json_args.hpp"

namespace {

using namespace orbin;

// Rejections count like answers, so a waiting loop ends either way. The counter is held by
// reference and must outlive every reply.
class CountingRoute : public ReplyRoute {
 public:
  explicit CountingRoute(std::atomic<int>& done) : done_(done) {}
  void resolve(std::string text) override {
    benchmark::DoNotOptimize(text.data());
    done_.fetch_add(1, std::memory_order_release);
    done_.notify_one();
  }
  void reject(std::string) override { resolve({}); }

 private:
  std::atomic<int>& done_;
};

CommandRegistry bench_registry() {
  CommandRegistry r;
  // The argument names must match the keys of the JSON text, and their order matches the lambda's
  // parameters.
  r.command(
      "terminal_resize",
      [](std::uint32_t id, std::uint16_t cols, std::uint16_t rows) -> Result<Unit> {
        // Uses all three decoded values, 12 + 120 + 40 = 172 for the text below, so the compiler
        // cannot drop them.
        benchmark::DoNotOptimize(id + cols + rows);
        return Unit{};
      },
      arg<std::uint32_t>("terminalId"), arg<std::uint16_t>("cols"), arg<std::uint16_t>("rows"));
  // Hands its path straight back without starting git, so the round trip measures only the
  // dispatching around it.
  r.command(
      "git_status", [](std::string path) -> Result<std::string> { return path; }, arg<std::string>("path"));
  return r;
}

// Member order matters: app is built from the three above it and the dispatcher from registry and
// app. Destruction runs in reverse, so the dispatcher goes first.
struct Fixture {
  RecordingEventSink events;
  ManagedState state;
  TaskPool tasks;
  AppHandle app{events, state, tasks};
  CommandRegistry registry = bench_registry();
  Dispatcher dispatcher{registry, app};
};

void BM_PlainDispatchFromText(benchmark::State& s) {
  Fixture f;
  std::atomic<int> done{0};
  const std::string text = R"({"terminalId":12,"cols":120,"rows":40})";
  for (auto _ : s) {
    // The text is parsed anew in each iteration, which keeps parsing inside the measured time.
    CommandCall call{"terminal_resize", *parse_call_arguments(text), "main",
                     Reply(std::make_unique<CountingRoute>(done))};
    f.dispatcher.dispatch(call);
  }
  // Nothing waits before this check, so it passes only when the replies have come by the time the
  // loop ends.
  if (done.load() != static_cast<int>(s.iterations())) s.SkipWithError("a call was not answered");
}
BENCHMARK(BM_PlainDispatchFromText);

void BM_AsyncRoundTrip(benchmark::State& s) {
  Fixture f;
  std::atomic<int> done{0};
  int expected = 0;
  for (auto _ : s) {
    CommandCall call{"git_status", Json{{"path", "/repo"}}, "main", Reply(std::make_unique<CountingRoute>(done))};
    f.dispatcher.dispatch(call);
    ++expected;
    // One call is in flight at a time, so done cannot pass expected and the test for inequality is
    // enough.
    for (int now = done.load(std::memory_order_acquire); now != expected; now = done.load(std::memory_order_acquire))
      done.wait(now);
  }
}
BENCHMARK(BM_AsyncRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
