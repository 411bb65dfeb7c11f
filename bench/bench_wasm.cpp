// The cost of crossing into and out of a WebAssembly extension, against the same work as a direct
// C++ call: one export call through its wrapper (provide-hover with a small answer: arguments
// lowered into the extension, its answer lifted), one host call (log-info from inside the
// extension, measured over a run of 1000 calls), and the instantiation of a compiled extension
// (store, WASI context, import and export checks, start code).
// Goals: under 10 microseconds per export call and per host call; instantiation under 5 ms.
#include <benchmark/benchmark.h>

#include <string>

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
  auto* engine = const_cast<wasm_engine_t*>(runtime()->engine());
  for (auto _ : state) {
    auto store = new_extension_store(engine, &host);
    auto bindings =
        instantiate_extension(engine, wasmtime_store_context(store->get()), component->get(), runtime()->linker());
    if (!bindings) state.SkipWithError(bindings.error().c_str());
    benchmark::DoNotOptimize(bindings);
  }
}

void BM_InstantiateNullExtension(benchmark::State& state) { instantiate(state, "null"); }
BENCHMARK(BM_InstantiateNullExtension)->Unit(benchmark::kMicrosecond);

void BM_InstantiateProviderExtension(benchmark::State& state) { instantiate(state, "provider"); }
BENCHMARK(BM_InstantiateProviderExtension)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
