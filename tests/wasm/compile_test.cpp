// Compiling components within the budget: refused before anything is compiled when their
// functions alone need more, stopped in the compiler process past its memory or its time, in
// two lanes that share the budget so that two hostile loads never sum past it and a small load
// never waits behind a hostile one, and kept by content, refusals too.
#include "wasm/compile.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "support/loaded_extension.hpp"
#include "support/memory.hpp"
#include "support/temp_dir.hpp"
#include "wasm/recording_host_api.hpp"
#include "wasm/runtime.hpp"

namespace orbin::wasm {
namespace {

using namespace std::chrono_literals;

void leb128(std::string& out, std::uint64_t value) {
  do {
    auto byte = static_cast<char>(value & 0x7f);
    value >>= 7;
    if (value) byte = static_cast<char>(byte | 0x80);
    out.push_back(byte);
  } while (value);
}

void section(std::string& out, char id, const std::string& body) {
  out.push_back(id);
  leb128(out, body.size());
  out += body;
}

// A component holding one core module of `functions` functions (i32) -> i32 that add two
// constants to their parameter: the cheapest shape to write, and among the dearest to compile.
std::string many_functions(std::uint32_t functions) {
  std::string module("\0asm\1\0\0\0", 8);
  section(module, 1, std::string("\x01\x60\x01\x7f\x01\x7f", 6));
  std::string declared;
  leb128(declared, functions);
  declared.append(functions, '\0');
  section(module, 3, declared);
  const std::string body("\x0a\x00\x20\x00\x41\x03\x6a\x41\x05\x6a\x0b", 11);  // size, no locals, code, end
  std::string code;
  leb128(code, functions);
  code.reserve(code.size() + std::size_t{functions} * body.size());
  for (std::uint32_t i = 0; i < functions; ++i) code += body;
  section(module, 10, code);
  std::string component("\0asm\x0d\0\1\0", 8);
  section(component, 1, module);
  return component;
}

std::uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// The resident high-water mark of a process, from its status file; 0 once it is gone.
std::uint64_t high_water_bytes(const std::string& status_path) {
  std::ifstream status(status_path);
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// Watches this process's children running the compiler while it lives: how many ran at once,
// and the most memory any of them held. (The children's rusage would not do: a child started
// by vfork reports the memory its parent held before it ran the compiler.)
class CompilerWatch {
 public:
  CompilerWatch()
      : sampler_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            sample();
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  int most_at_once() const { return most_at_once_; }
  std::uint64_t most_bytes() const { return most_bytes_; }
  void stop() { sampler_.request_stop(), sampler_.join(); }

 private:
  void sample() {
    int running = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    const std::string parent = " " + std::to_string(::getpid()) + " ";
    while (dirent* entry = ::readdir(proc)) {
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      const std::string dir = std::string("/proc/") + entry->d_name;
      std::ifstream stat(dir + "/stat");
      std::string text;
      std::getline(stat, text);
      auto name_end = text.rfind(')');
      if (name_end == std::string::npos || text.find("(orbin-wasm-comp)") == std::string::npos) continue;
      // ") S PPID ": the state, then the parent.
      if (text.compare(name_end + 3, parent.size(), parent) != 0) continue;
      ++running;
      most_bytes_ = std::max<std::uint64_t>(most_bytes_, high_water_bytes(dir + "/status"));
    }
    ::closedir(proc);
    most_at_once_ = std::max<int>(most_at_once_, running);
  }

  std::atomic<int> most_at_once_{0};
  std::atomic<std::uint64_t> most_bytes_{0};
  std::jthread sampler_;
};

std::string load_average() {
  std::ifstream loadavg("/proc/loadavg");
  std::string one;
  loadavg >> one;
  return one;
}

extensions::ExtensionManifest manifest_in(const testing::TempDir& dir, const std::string& id, const std::string& file) {
  extensions::ExtensionManifest manifest;
  manifest.id = id;
  manifest.path = dir.str();
  manifest.wasm_binary = file;
  return manifest;
}

TEST(ComponentCompile, NineHundredThousandFunctionsAreRefusedBeforeTheyAreCompiled) {
  testing::TempDir tmp;
  tmp.write("huge.wasm", many_functions(900'000));
  auto runtime = WasmExtensionRuntime::create();
  ASSERT_TRUE(runtime) << runtime.error();
  std::uint64_t before = resident_bytes();
  CompilerWatch watch;
  auto started = std::chrono::steady_clock::now();
  auto loaded = (*runtime)->load_extension(manifest_in(tmp, "huge", "huge.wasm"));
  watch.stop();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "failed to load wasm component " + tmp.at("huge.wasm") +
                                ": its 900000 functions need more than the 1792 MiB compiling may take");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_LT(resident_bytes() - std::min(before, resident_bytes()), std::uint64_t{2} << 30);
  EXPECT_EQ(watch.most_at_once(), 0);
}

// Within the count, past the budget: the compiler process stops at its limit. Two such loads
// at once compile one after the other in the lane of large ones (small files, their functions
// pass the small lane's count), so no more than one budget is ever taken.
TEST(ComponentCompile, TwoLoadsPastTheBudgetAtOnceNeverSumPastIt) {
  if (!component_compiler_beside_executable()) GTEST_SKIP() << "no compiler beside the test executable";
  constexpr std::uint64_t kBudget = 192 * kMiB;
  testing::TempDir tmp;
  // Below the count the lane of large ones allows (43008), above what compiling them takes
  // (5.5 KiB each).
  tmp.write("dear.wasm", many_functions(36'000));
  MemoryLimits memory;
  memory.compile_bytes = kBudget;
  auto runtime = WasmExtensionRuntime::create(kExtensionCallBound, HostSettings::from_environment(), memory);
  ASSERT_TRUE(runtime) << runtime.error();
  WasmExtensionRuntime& r = **runtime;
  [[maybe_unused]] std::uint64_t before = resident_bytes();

  CompilerWatch watch;
  Result<void> loads[2];
  {
    std::jthread one([&] { loads[0] = r.load_extension(manifest_in(tmp, "one", "dear.wasm")); });
    std::jthread two([&] { loads[1] = r.load_extension(manifest_in(tmp, "two", "dear.wasm")); });
  }
  watch.stop();

  for (const auto& load : loads) {
    ASSERT_FALSE(load);
    EXPECT_EQ(load.error(), "failed to load wasm component " + tmp.at("dear.wasm") +
                                ": compiling needs more than the 168 MiB it may take");
  }
  EXPECT_EQ(watch.most_at_once(), 1);
  // The second load found the first one's refusal.
  EXPECT_EQ(r.compiler().compiles(), 1u);
  EXPECT_GT(watch.most_bytes(), 0u);
  EXPECT_LT(watch.most_bytes(), kBudget + 64 * kMiB);
#if !defined(__SANITIZE_ADDRESS__)
  // Under the address sanitizer, memory the count freed stays held in its quarantine.
  EXPECT_LT(resident_bytes() - std::min(before, resident_bytes()), 64 * kMiB);
#endif
}

TEST(ComponentCompile, ACompileLongerThanItsTimeIsStopped) {
  auto compiler = component_compiler_beside_executable();
  if (!compiler) GTEST_SKIP() << "no compiler beside the test executable";
  auto runtime = WasmExtensionRuntime::create();
  ASSERT_TRUE(runtime) << runtime.error();
  // The large fixture compiles in most of a second. A compile stopped by the clock is kept like
  // any refusal: loaded again, it is answered at once.
  CompileLimits limits;
  limits.time = 200ms;
  limits.compiler = compiler;
  ComponentCompiler quick((*runtime)->engine(), limits);
  auto started = std::chrono::steady_clock::now();
  auto compiled = quick.compile(fixture_path("large"));
  ASSERT_FALSE(compiled);
  EXPECT_EQ(compiled.error(), "compiling takes longer than the 0.2 s it may take");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  started = std::chrono::steady_clock::now();
  auto again = quick.compile(fixture_path("large"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), compiled.error());
  EXPECT_EQ(quick.compiles(), 1u);
}

// While a hostile component compiles for its whole deadline, a small one loads beside it within
// a second; large loads wait behind it holding only their paths, and are served in the order
// they came; the hostile one, loaded again, is answered at once with its refusal.
TEST(ComponentCompile, LoadsNeverWaitBehindAHostileCompile) {
  auto program = component_compiler_beside_executable();
  if (!program) GTEST_SKIP() << "no compiler beside the test executable";
  testing::TempDir tmp;
  // 100000 functions take about 6 s and 600 MB to compile here; 1.2 MB, too large for the lane of
  // small ones. The waiting ones, 11 MB each, are refused by their count once read.
  const std::string hostile = tmp.write("hostile.wasm", many_functions(100'000));
  constexpr int kWaiting = 16;
  std::vector<std::string> large;
  for (int i = 0; i < kWaiting; ++i)
    large.push_back(tmp.write(fmt::format("large{}.wasm", i), many_functions(1'000'000 + i)));
  auto runtime = WasmExtensionRuntime::create();
  ASSERT_TRUE(runtime) << runtime.error();
  CompileLimits limits;
  limits.memory_bytes = 1024 * kMiB;
  limits.time = 3s;
  limits.compiler = program;
  ComponentCompiler compiler((*runtime)->engine(), limits);
  testing::release_free_memory();
  const std::uint64_t before = resident_bytes();

  CompilerWatch watch;
  Result<ComponentHandle> hostile_compiled = fail("not yet");
  std::jthread hostile_load([&] { hostile_compiled = compiler.compile(hostile); });
  while (watch.most_at_once() == 0) std::this_thread::sleep_for(5ms);

  std::mutex finished_mutex;
  std::vector<int> finished;
  std::vector<std::string> refusals(kWaiting);
  std::vector<std::jthread> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.emplace_back([&, i] {
      auto compiled = compiler.compile(large[i]);
      std::lock_guard lock(finished_mutex);
      refusals[i] = compiled ? "compiled" : compiled.error();
      finished.push_back(i);
    });
    // Each comes after the one before, with room for a loaded machine to start its thread: they
    // are all waiting well before the hostile compile's 3 s are up.
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(200ms);
  const std::uint64_t resident_while_waiting = resident_bytes();
  const std::uint64_t waiting_growth = resident_while_waiting > before ? resident_while_waiting - before : 0;

  auto started = std::chrono::steady_clock::now();
  auto small = compiler.compile(fixture_path("null"));
  auto small_took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(small) << small.error();
  EXPECT_LT(small_took, 1s);

  hostile_load.join();
  for (auto& load : waiting) load.join();
  watch.stop();
  ASSERT_FALSE(hostile_compiled);
  EXPECT_EQ(hostile_compiled.error(), "compiling takes longer than the 3 s it may take");
  std::vector<int> in_order(kWaiting);
  std::iota(in_order.begin(), in_order.end(), 0);
  EXPECT_EQ(finished, in_order);
  for (int i = 0; i < kWaiting; ++i)
    EXPECT_EQ(refusals[i],
              fmt::format("its {} functions need more than the 896 MiB compiling may take", 1'000'000 + i));
  // The hostile one and the small one beside it: never more than the two lanes. (That the small
  // one ran beside it is its time above; its compiler lives some ms, which a sampler on a loaded
  // machine can miss.)
  EXPECT_LE(watch.most_at_once(), 2);
  std::printf(
      "[ figures ] %d loads of 11 MB waiting: the process grew by %.1f MiB; a small load took %.0f ms "
      "beside a hostile compile (load %s)\n",
      kWaiting, static_cast<double>(waiting_growth) / kMiB,
      std::chrono::duration<double, std::milli>(small_took).count(), load_average().c_str());
#if !defined(__SANITIZE_ADDRESS__)
  // Held whole, they would take 176 MB.
  EXPECT_LT(waiting_growth, 32 * kMiB);
#endif

  const std::uint64_t compiles = compiler.compiles();
  started = std::chrono::steady_clock::now();
  auto again = compiler.compile(hostile);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), hostile_compiled.error());
  EXPECT_EQ(compiler.compiles(), compiles);
}

// The compiler process hands back what compiling here would give: a component that runs, or
// the same description of why it does not compile; without it, compiling here is bounded by
// the function count alone.
TEST(ComponentCompile, TheCompilerProcessAnswersAsCompilingHereWould) {
  auto program = component_compiler_beside_executable();
  if (!program) GTEST_SKIP() << "no compiler beside the test executable";
  testing::TempDir tmp;
  // An empty file is read to its end at once, not held open until the compile's deadline.
  const std::string invalid_files[] = {
      tmp.write("invalid.wasm", std::string("\0asm\x0d\0\1\0\x01\x05garbage", 15)),
      tmp.write("empty.wasm", ""),
  };
  std::string huge = tmp.write("huge.wasm", many_functions(600'000));
  auto runtime = WasmExtensionRuntime::create();
  ASSERT_TRUE(runtime) << runtime.error();
  const wasm_engine_t* engine = (*runtime)->engine();
  CompileLimits limits;
  limits.compiler = program;
  ComponentCompiler apart(engine, limits);
  limits.compiler = std::nullopt;
  ComponentCompiler here(engine, limits);

  for (const auto& invalid : invalid_files) {
    SCOPED_TRACE(invalid);
    auto started = std::chrono::steady_clock::now();
    auto apart_error = apart.compile(invalid), here_error = here.compile(invalid);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_FALSE(apart_error);
    ASSERT_FALSE(here_error);
    EXPECT_EQ(apart_error.error(), here_error.error());
    EXPECT_FALSE(apart_error.error().empty());
  }
  EXPECT_EQ(here.compile(huge).error(), "its 600000 functions need more than the 2048 MiB compiling may take");

  for (ComponentCompiler* compiler : {&apart, &here}) {
    auto component = compiler->compile(fixture_path("provider"));
    ASSERT_TRUE(component) << component.error();
    RecordingHostApi host;
    auto store = new_extension_store((*runtime)->engine_for_new_store(), &host, (*runtime)->bounds());
    ASSERT_TRUE(store) << store.error();
    wasmtime_context_t* context = wasmtime_store_context(store->get());
    auto bindings =
        instantiate_extension(engine, context, component->get(), (*runtime)->linker(), (*runtime)->bounds().call_bound);
    ASSERT_TRUE(bindings) << bindings.error();
    auto name = call_get_name(*bindings, context);
    ASSERT_TRUE(name) << name.error().message;
    EXPECT_FALSE(name->empty());
  }
}

// A reload of an unchanged file compiles nothing; a changed one is compiled afresh.
TEST(ComponentCompile, AnUnchangedComponentIsCompiledOnce) {
  testing::TempDir tmp;
  std::filesystem::copy_file(fixture_path("null"), tmp.at("x.wasm"));
  auto runtime = WasmExtensionRuntime::create();
  ASSERT_TRUE(runtime) << runtime.error();
  WasmExtensionRuntime& r = **runtime;
  ASSERT_TRUE(r.load_extension(manifest_in(tmp, "x", "x.wasm")));
  ASSERT_TRUE(r.load_extension(manifest_in(tmp, "x", "x.wasm")));
  r.unload_extension("x");
  ASSERT_TRUE(r.load_extension(manifest_in(tmp, "y", "x.wasm")));
  EXPECT_EQ(r.compiler().compiles(), 1u);
  std::filesystem::copy_file(fixture_path("renamed"), tmp.at("x.wasm"),
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(r.load_extension(manifest_in(tmp, "x", "x.wasm")));
  EXPECT_EQ(r.compiler().compiles(), 2u);
  auto metadata = r.extension_metadata("x");
  ASSERT_TRUE(metadata) << metadata.error();
  EXPECT_EQ((*metadata)["name"], "renamed-extension");
}

}  // namespace
}  // namespace orbin::wasm
