// The cost of crossing into and out of a WebAssembly extension, against the same work as a direct
// C++ call: one export call through its wrapper (provide-hover with a small answer: arguments
// lowered into the extension, its answer lifted), one host call (log-info from inside the
// extension, measured over a run of 1000 calls), and the instantiation of a compiled extension
// (store, WASI context, import and export checks, start code); and the front end's hover,
// wasm_provide_hover_all through the real dispatcher over three loaded extensions (arguments
// read on a worker, the runtime's lock, the three extensions asked in turn, the answer written
// as JSON and handed back), against the same three provide-hover calls made on the bindings.
// Goals: under 10 microseconds per export call and per host call; instantiation under 5 ms; the
// hover round trip under 100 microseconds more than its three direct calls.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "app/app.hpp"
#include "core/dispatch.hpp"
#include "extensions/diagnostics.hpp"
#include "support/loaded_extension.hpp"
#include "wasm/recording_host_api.hpp"

namespace {

using namespace orbin;
using namespace orbin::wasm;

// Records nothing: the calls are counted only.
class CountingHost : public RecordingHostApi {
 public:
  void log_info(std::string message) override {
    benchmark::DoNotOptimize(message.data());
    ++logged;
  }
  std::size_t logged = 0;
};

std::shared_ptr<WasmExtensionRuntime> runtime() {
  static auto created = WasmExtensionRuntime::create();
  if (!created) throw std::runtime_error(created.error());
  return *created;
}

LoadedExtension load(const std::string& name, HostApi& host) {
  auto loaded = load_extension(*runtime(), name, host);
  if (!loaded) throw std::runtime_error(loaded.error());
  return std::move(*loaded);
}

const TextDocument kDocument{"file:///workspace/src/main.toy", "toy", 12};
const Position kPosition{2, 3};

void BM_ExportCallProvideHover(benchmark::State& state) {
  CountingHost host;
  auto provider = load("provider", host);
  for (auto _ : state) {
    auto hover = call_provide_hover(provider.bindings, provider.context(), kDocument, kPosition);
    if (!hover || !*hover) state.SkipWithError("provide-hover failed");
    benchmark::DoNotOptimize(hover);
  }
}
BENCHMARK(BM_ExportCallProvideHover);

// The same answer from a provider written in C++, called through a virtual function.
struct HoverProvider {
  virtual ~HoverProvider() = default;
  virtual std::optional<Hover> provide_hover(const TextDocument& document, const Position& position) = 0;
};
struct CppHoverProvider : HoverProvider {
  std::optional<Hover> provide_hover(const TextDocument& document, const Position& position) override {
    if (position.line == 0) return std::nullopt;
    return Hover{{document.uri, document.language_id},
                 Range{position, Position{position.line, position.character + 1}}};
  }
};

void BM_DirectCallProvideHover(benchmark::State& state) {
  CppHoverProvider concrete;
  HoverProvider* provider = &concrete;
  benchmark::DoNotOptimize(provider);
  for (auto _ : state) {
    auto hover = provider->provide_hover(kDocument, kPosition);
    benchmark::DoNotOptimize(hover);
  }
}
BENCHMARK(BM_DirectCallProvideHover);

constexpr int kHostCallsPerRun = 1000;

void BM_HostCallLogInfo(benchmark::State& state) {
  CountingHost host;
  auto driver = load("driver", host);
  const std::string count = std::to_string(kHostCallsPerRun);
  for (auto _ : state) {
    auto answer = call_execute_command(driver.bindings, driver.context(), "log-info", count);
    if (!answer || !*answer) state.SkipWithError("the host-call run failed");
  }
  if (host.logged != static_cast<std::size_t>(state.iterations()) * kHostCallsPerRun)
    state.SkipWithError("host calls went missing");
  state.counters["per_host_call"] = benchmark::Counter(static_cast<double>(state.iterations()) * kHostCallsPerRun,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HostCallLogInfo)->Unit(benchmark::kMicrosecond);

void BM_DirectCallLogInfo(benchmark::State& state) {
  CountingHost concrete;
  HostApi* host = &concrete;
  benchmark::DoNotOptimize(host);
  for (auto _ : state) host->log_info("tick");
}
BENCHMARK(BM_DirectCallLogInfo);

void instantiate(benchmark::State& state, const std::string& name) {
  auto component = compile_fixture(*runtime(), name);
  if (!component) return state.SkipWithError(component.error().c_str());
  CountingHost host;
  wasm_engine_t* engine = runtime()->engine_for_new_store();
  for (auto _ : state) {
    auto store = new_extension_store(engine, &host, runtime()->bounds());
    auto bindings = instantiate_extension(engine, wasmtime_store_context(store->get()), component->get(),
                                          runtime()->linker(), runtime()->bounds().call_bound);
    if (!bindings) state.SkipWithError(bindings.error().c_str());
    benchmark::DoNotOptimize(bindings);
  }
}

void BM_InstantiateNullExtension(benchmark::State& state) { instantiate(state, "null"); }
BENCHMARK(BM_InstantiateNullExtension)->Unit(benchmark::kMicrosecond);

void BM_InstantiateProviderExtension(benchmark::State& state) { instantiate(state, "provider"); }
BENCHMARK(BM_InstantiateProviderExtension)->Unit(benchmark::kMicrosecond);

// The first two answer a hover without contents, which does not count, so all three are asked.
const char* const kHoverExtensions[] = {"quiet", "quiet", "provider"};

// Keeps the answer and says when it came.
class WaitingRoute : public ReplyRoute {
 public:
  WaitingRoute(std::string& text, std::atomic<int>& done) : text_(text), done_(done) {}
  void resolve(std::string text) override {
    text_ = std::move(text);
    done_.fetch_add(1, std::memory_order_release);
    done_.notify_one();
  }
  void reject(std::string error) override { resolve("ERR " + error); }

 private:
  std::string& text_;
  std::atomic<int>& done_;
};

struct DispatchFixture {
  RecordingEventSink events;
  ManagedState state;
  TaskPool tasks;
  AppHandle app{events, state, tasks};
  Dispatcher dispatcher{command_registry(), app};
  std::atomic<int> done{0};
  int sent = 0;

  std::string call(const std::string& name, Json args) {
    std::string text;
    CommandCall c{name, std::move(args), "main", Reply(std::make_unique<WaitingRoute>(text, done))};
    dispatcher.dispatch(c);
    ++sent;
    for (int now = done.load(std::memory_order_acquire); now != sent; now = done.load(std::memory_order_acquire))
      done.wait(now);
    return text;
  }
};

void BM_HoverAllThroughTheDispatcher(benchmark::State& state) {
  auto created = WasmExtensionRuntime::create();
  if (!created) return state.SkipWithError(created.error().c_str());
  DispatchFixture f;
  f.state.manage(*created);
  f.state.manage(std::make_shared<extensions::ExtensionDiagnosticsStore>());
  int n = 0;
  for (const char* name : kHoverExtensions) {
    std::string loaded =
        f.call("wasm_load_extension", {{"extensionId", "ext" + std::to_string(n++)}, {"wasmPath", fixture_path(name)}});
    if (loaded != "null") return state.SkipWithError(loaded.c_str());
  }
  const Json args{{"uri", kDocument.uri},
                  {"languageId", kDocument.language_id},
                  {"version", kDocument.version},
                  {"line", kPosition.line},
                  {"character", kPosition.character}};
  for (auto _ : state) {
    std::string answer = f.call("wasm_provide_hover_all", args);
    if (!answer.starts_with("{\"contents\"")) state.SkipWithError("the hover went missing");
  }
}
BENCHMARK(BM_HoverAllThroughTheDispatcher)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_HoverThreeDirectCalls(benchmark::State& state) {
  CountingHost hosts[3];
  std::vector<LoadedExtension> extensions;
  for (int i = 0; i < 3; ++i) extensions.push_back(load(kHoverExtensions[i], hosts[i]));
  for (auto _ : state) {
    for (const auto& extension : extensions) {
      auto hover = call_provide_hover(extension.bindings, extension.context(), kDocument, kPosition);
      if (!hover) state.SkipWithError("provide-hover failed");
      benchmark::DoNotOptimize(hover);
    }
  }
}
BENCHMARK(BM_HoverThreeDirectCalls)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
