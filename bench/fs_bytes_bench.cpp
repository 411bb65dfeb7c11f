// Byte-file throughput of read_file_bytes and write_file_bytes through the dispatcher, from
// the call's JSON text in to the answer's JSON text out. Goal: at least 100 MB/s each way.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/answer.hpp"
#include "core/dispatch.hpp"
#include "core/json_args.hpp"

namespace {

using orbin::Json;

// Holds a reference to the caller's string, so that string must outlive the reply. A rejection
// lands in the same string behind "error: ", which is how callers tell it from an answer.
class TextRoute : public orbin::ReplyRoute {
 public:
  explicit TextRoute(std::string& out) : out_(out) {}
  void resolve(std::string json_text) override { out_ = std::move(json_text); }
  void reject(std::string error) override { out_ = "error: " + std::move(error); }

 private:
  std::string& out_;
};

// Member order matters: the app is built from the three members before it and the dispatcher from
// the registry and app, and destruction runs in reverse.
struct Fixture {
  orbin::RecordingEventSink events;
  orbin::ManagedState state;
  orbin::TaskPool tasks{1};
  orbin::AppHandle app{events, state, tasks};
  orbin::CommandRegistry registry;
  orbin::Dispatcher dispatcher{registry, app};
  std::filesystem::path dir;

  Fixture() {
    orbin::register_all_commands(registry);
    std::string pattern = (std::filesystem::temp_directory_path() / "orbin-bench-XXXXXX").string();
    // mkdtemp overwrites the X's in place, hence the mutable local string.
    dir = ::mkdtemp(pattern.data());
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  // The answer is returned as soon as dispatch does, so this suits only commands that reply before
  // dispatch returns.
  std::string call(const std::string& name, Json body) {
    std::string answer;
    orbin::CommandCall c{name, std::move(body), "main", orbin::Reply(std::make_unique<TextRoute>(answer))};
    dispatcher.dispatch(c);
    return answer;
  }
};

// Repeatable bytes of mixed digit lengths in JSON: index 0 gives 0, index 1 gives 2654435761 >> 13
// = 324027, whose low byte is 187.
orbin::Bytes sample(std::size_t size) {
  orbin::Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  return data;
}

void BM_WriteFileBytes(benchmark::State& state) {
  Fixture f;
  auto size = static_cast<std::size_t>(state.range(0));
  std::string path = (f.dir / "out.bin").string();
  std::string text =
      R"({"path":)" + Json(path).dump() + R"(,"content":)" + orbin::bytes_to_json_text(sample(size)) + "}";
  for (auto _ : state) {
    // Parsed anew each round because the call consumes the body; parsing is also part of the
    // measured time.
    auto body = orbin::parse_call_arguments(text);
    std::string answer = f.call("write_file_bytes", std::move(*body));
    if (answer != "null") state.SkipWithError(answer.c_str());
  }
  // Counts file bytes, not the longer JSON text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_ReadFileBytes(benchmark::State& state) {
  Fixture f;
  auto size = static_cast<std::size_t>(state.range(0));
  std::string path = (f.dir / "in.bin").string();
  // Written once, before timing starts.
  f.call("write_file_bytes", Json{{"path", path}, {"content", Json::binary(sample(size))}});
  std::string text = R"({"path":)" + Json(path).dump() + "}";
  for (auto _ : state) {
    std::string answer = f.call("read_file_bytes", *orbin::parse_call_arguments(text));
    benchmark::DoNotOptimize(answer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Several rounds each: the first one pays for touching fresh memory.
BENCHMARK(BM_WriteFileBytes)->Arg(50 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
// 50 << 20 is 52,428,800 bytes, so 100 MB/s means about 524 ms per round.
BENCHMARK(BM_ReadFileBytes)->Arg(50 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
