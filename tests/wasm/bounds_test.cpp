// Hostile extensions against the runtime's bounds: a WASI wait past the call bound, memories
// grown or declared to 4 GiB, a large compile, a flood of log and channel lines. Each leaves
// the process standing, under its limits, and the other extensions answering.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "support/build_paths.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "wasm/providers.hpp"
#include "wasm/runtime.hpp"

namespace orbin::wasm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Tables = WasmExtensionRuntime::Tables;

extensions::ExtensionManifest fixture_manifest(const std::string& id, const std::string& fixture,
                                               std::string folder = build_paths::wasm_fixtures) {
  extensions::ExtensionManifest m;
  m.id = id;
  m.version = "1.0.0";
  m.kind = extensions::ExtensionKind::Wasm;
  m.path = std::move(folder);
  m.wasm_binary = fixture + ".wasm";
  return m;
}

WasmProviderParams at_start_of(const std::string& id) { return {id, "file:///a.toy", "toy", 1, 0, 0}; }

// The resident size of this process.
std::uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

TEST(ExtensionBounds, AWasiWaitEndsWithTheCallBoundWhileOtherExtensionsAnswer) {
  constexpr std::chrono::milliseconds kBound{1500};
  auto runtime = WasmExtensionRuntime::create(kBound);
  ASSERT_TRUE(runtime) << runtime.error();
  WasmExtensionRuntime& r = **runtime;
  ASSERT_TRUE(r.load_extension(fixture_manifest("other", "shapes")));
  // Each export waits 60 s on a monotonic-clock pollable: one through `block`, one through `poll`.
  using Wait = CallResult<std::string> (*)(const LoadedWasmExtension&);
  const std::pair<const char*, Wait> waits[] = {
      {"pollable.block",
       [](const LoadedWasmExtension& e) -> CallResult<std::string> {
         auto called = call_provide_hover(e.bindings, e.context(), TextDocument{"file:///a.toy", "toy", 1}, {});
         if (!called) return tl::unexpected(called.error());
         return "answered";
       }},
      {"poll",
       [](const LoadedWasmExtension& e) -> CallResult<std::string> {
         auto called =
             call_provide_signature_help(e.bindings, e.context(), TextDocument{"file:///a.toy", "toy", 1}, {});
         if (!called) return tl::unexpected(called.error());
         return "answered";
       }},
  };
  for (const auto& [name, wait] : waits) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(r.load_extension(fixture_manifest("wait", "wasi-wait")));
    std::atomic<bool> waiting{false};
    CallResult<std::string> waited;
    Clock::duration took{};
    std::thread waiter([&, wait = wait] {
      auto started = Clock::now();
      waited = r.locked([&](Tables& tables) {
        waiting = true;
        return wait(tables.extensions.at("wait"));
      });
      took = Clock::now() - started;
    });
    while (!waiting) std::this_thread::sleep_for(1ms);
    auto asked = Clock::now();
    auto hover = provide_hover(r, at_start_of("other"));
    auto answered_after = Clock::now() - asked;
    waiter.join();

    ASSERT_TRUE(hover) << hover.error();
    EXPECT_EQ((*hover)["contents"][0], "shown");
    EXPECT_LT(answered_after, 10s) << "the other extension waited for the bound, not for the minute";
    ASSERT_FALSE(waited);
    // The same failure as guest code past its deadline.
    EXPECT_EQ(waited.error().message, "error while executing: wasm trap: interrupt");
    EXPECT_GE(took, kBound * 3 / 4);
    EXPECT_LT(took, 10s);
  }
}

TEST(ExtensionBounds, MemoryIsLimitedPerExtensionAndForAllTogether) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  MemoryLimits limits{.extension_bytes = 64 * kMiB, .total_bytes = 96 * kMiB};
  auto runtime = WasmExtensionRuntime::create(kExtensionCallBound, HostSettings::from_environment(), limits);
  ASSERT_TRUE(runtime) << runtime.error();
  WasmExtensionRuntime& r = **runtime;
  testing::LogCapture logs;
  std::uint64_t before = resident_bytes();

  // Each grows a MiB at a time towards 4 GiB, touching what it gets, until memory.grow fails.
  auto one = r.load_extension(fixture_manifest("grow.one", "grow-memory"));
  ASSERT_TRUE(one) << one.error();
  EXPECT_GE(r.memory_in_use(), 60 * kMiB);
  EXPECT_LE(r.memory_in_use(), 64 * kMiB);
  auto two = r.load_extension(fixture_manifest("grow.two", "grow-memory"));
  ASSERT_TRUE(two) << two.error();
  EXPECT_GE(r.memory_in_use(), 90 * kMiB);
  EXPECT_LE(r.memory_in_use(), 96 * kMiB);
  std::size_t refused = 0;
  for (const auto& text : logs.texts()) refused += text == "[wasm-ext] memory.grow failed";
  EXPECT_EQ(refused, 2u);
  EXPECT_LT(resident_bytes() - before, 96 * kMiB + 64 * kMiB);

  // Four more memories of 4 GiB from the start: the instantiation fails, nothing is taken.
  auto many = r.load_extension(fixture_manifest("many", "many-memories"));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), "failed to instantiate many: memory minimum size of 65536 pages exceeds memory limits");
  EXPECT_LE(r.memory_in_use(), 96 * kMiB);

  // An extension's memory goes back to the total with it.
  r.unload_extension("grow.one");
  r.unload_extension("grow.two");
  EXPECT_EQ(r.memory_in_use(), 0u);
  EXPECT_EQ(r.list_extensions(), std::vector<std::string>{});
}

// A whole file is handed to the guest in its memory: one larger than what that memory can still
// grow by failed the guest's allocation, trapping the instance for good, after the editor had
// held it twice (a file of exactly the memory's limit passed a check against the limit itself).
// It is refused before it is read, and the extension reads on.
TEST(ExtensionBounds, AFileLargerThanTheExtensionsMemoryCanStillTakeIsRefusedBeforeItIsRead) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  MemoryLimits limits{.extension_bytes = 16 * kMiB};
  auto runtime = WasmExtensionRuntime::create(kExtensionCallBound, HostSettings::from_environment(), limits);
  ASSERT_TRUE(runtime) << runtime.error();
  WasmExtensionRuntime& r = **runtime;
  testing::TempDir dir;
  // Sparse: their sizes cost no disk.
  auto file_of = [&](const std::string& name, std::uint64_t size) {
    const std::string path = dir.write("ws/" + name, "");
    std::filesystem::resize_file(path, size);
    return path;
  };
  const std::string larger = file_of("larger.bin", 24 * kMiB);
  const std::string limit = file_of("limit.bin", 16 * kMiB);
  const std::string small = dir.write("ws/small.txt", "small");
  r.locked([&](Tables& tables) { tables.workspace_folders = {dir.at("ws")}; });
  ASSERT_TRUE(r.load_extension(fixture_manifest("files", "files")));
  auto call = [&](const std::string& function, const std::string& path) {
    return r.locked([&](Tables& tables) {
      auto& extension = tables.extensions.at("files");
      auto answer = call_execute_command(extension.bindings, extension.context(), function, path);
      if (!answer) return "call failure: " + answer.error().message;
      return *answer ? **answer : "error: " + answer->error();
    });
  };
  const std::string past_limit = R"({"err":"the file is larger than the 16 MiB this extension's memory may take"})";
  const std::regex past_room(
      R"(\{"err":"the file is larger than the (\d+) MiB this extension's memory can still take"\})");
  std::uint64_t room = 0;
  for (const char* function : {"read-file-bytes", "read-file", "open-text-document"}) {
    SCOPED_TRACE(function);
    EXPECT_EQ(call(function, larger), past_limit);
    std::string at_limit = call(function, limit);
    std::smatch said;
    ASSERT_TRUE(std::regex_match(at_limit, said, past_room)) << at_limit;
    room = std::stoull(said[1]) * kMiB;
  }
  // The instance lives on, and reads the most its memory has room for.
  EXPECT_GT(room, 8 * kMiB);
  EXPECT_EQ(call("read-file-bytes", file_of("room.bin", room)), fmt::format(R"({{"ok":{}}})", room));
  EXPECT_EQ(call("read-file-bytes", small), R"({"ok":5})");
  EXPECT_EQ(call("read-file", small), R"({"ok":"small"})");
}

TEST(ExtensionBounds, ALargeCompileHoldsUpNoOtherExtension) {
  auto runtime = WasmExtensionRuntime::create();
  ASSERT_TRUE(runtime) << runtime.error();
  WasmExtensionRuntime& r = **runtime;
  ASSERT_TRUE(r.load_extension(fixture_manifest("other", "shapes")));
  std::atomic<bool> loaded{false};
  std::thread loader([&] {
    auto large = r.load_extension(fixture_manifest("large", "large"));
    EXPECT_TRUE(large) << large.error();
    loaded = true;
  });
  int answered_while_loading = 0;
  Clock::duration slowest{};
  while (!loaded) {
    auto asked = Clock::now();
    auto hover = provide_hover(r, at_start_of("other"));
    slowest = std::max(slowest, Clock::now() - asked);
    ASSERT_TRUE(hover) << hover.error();
    if (!loaded) ++answered_while_loading;
    std::this_thread::sleep_for(5ms);
  }
  loader.join();
  EXPECT_GT(answered_while_loading, 0);
  EXPECT_LT(slowest, 2s);
  EXPECT_EQ(r.list_extensions(), (std::vector<std::string>{"large", "other"}));
}

TEST(ExtensionBounds, AComponentFileOver64MiBIsNotRead) {
  testing::TempDir tmp;
  std::string file = tmp.write("big.wasm", "");
  std::filesystem::resize_file(file, (std::uintmax_t{64} << 20) + 1);
  auto runtime = WasmExtensionRuntime::create();
  ASSERT_TRUE(runtime) << runtime.error();
  auto big = (*runtime)->load_extension(fixture_manifest("big", "big", tmp.str()));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), fmt::format("failed to load wasm component {}: the file is larger than 64 MiB", file));
}

TEST(ExtensionBounds, AMillionLogAndChannelLinesLeaveMemoryFlat) {
  // Two million host calls in one entry take 26 s under the address sanitizer alone, and more on
  // a busy machine: the flood gets longer than the editor's call bound, which is not what it tests.
  auto runtime = WasmExtensionRuntime::create(std::chrono::minutes(4));
  ASSERT_TRUE(runtime) << runtime.error();
  WasmExtensionRuntime& r = **runtime;
  ASSERT_TRUE(r.load_extension(fixture_manifest("flood", "flood")));
  std::uint64_t before = resident_bytes();
  auto hover = provide_hover(r, at_start_of("flood"));
  ASSERT_TRUE(hover) << hover.error();
  // Kept, the lines would be well over 100 MiB. The address sanitizer keeps freed memory aside
  // (256 MiB) before reusing it, so there the resident size says nothing and the tables speak.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(resident_bytes() - before, std::uint64_t{32} << 20);
#else
  (void)before;
#endif
  HostTableCaps caps;
  r.locked([&](Tables& tables) {
    const WasmHostState& host = *tables.extensions.at("flood").host;
    EXPECT_EQ(host.log_lines.entries().size(), caps.log_lines);
    EXPECT_EQ(host.log_lines.entries().back(), "[info] a line that nobody reads");
    const auto& channel = host.output_channels.at("flood").entries();
    EXPECT_EQ(channel.size(),
              caps.history_bytes / (std::string_view("a line that nobody reads").size() + sizeof(std::string)));
  });
}

TEST(ExtensionBounds, AMergedAnswerPastItsCapIsRefusedNotCut) {
  auto runtime = WasmExtensionRuntime::create();
  ASSERT_TRUE(runtime) << runtime.error();
  WasmExtensionRuntime& r = **runtime;
  TextDocument document{"file:///a.toy", "toy", 1};
  // One extension answers 60000 locations: under the cap, all of them.
  ASSERT_TRUE(r.load_extension(fixture_manifest("many.one", "many-definitions")));
  auto one = provide_definition_all(r, document, {});
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->size(), 60000u);
  EXPECT_EQ((*one)[59999]["uri"], "file:///many.toy");
  // Two answer 120000.
  ASSERT_TRUE(r.load_extension(fixture_manifest("many.two", "many-definitions")));
  auto two = provide_definition_all(r, document, {});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), "definition results too large: more than 100000 items from the extensions");
}

}  // namespace
}  // namespace orbin::wasm
