// What an extension writes to its WASI standard streams: lines in its own log, never the
// editor's descriptors (so neither a full pipe nor a forged answer reaches the editor), and no
// blocking stream function waits past the call bound.
#include "wasm/guest_output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/build_paths.hpp"
#include "support/invoke.hpp"
#include "support/loaded_extension.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "wasm/providers.hpp"
#include "wasm/runtime.hpp"

// Covers the path from a guest's WASI streams to host log lines at three levels. The splitter is
// first driven directly with chosen writes. Then one printing fixture runs inside a runtime, where
// both the captured log and the host's own table are read, and again in a spawned program whose
// descriptors the test controls. The last test builds its stores by hand, so that the streams
// behind them can block, and times each call against the bound.
extern char** environ;

namespace orbin::wasm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Line = std::pair<GuestStream, std::string>;

constexpr GuestStream kOut = GuestStream::Stdout;
constexpr GuestStream kErr = GuestStream::Stderr;

TEST(GuestOutput, EachStreamIsCutIntoLinesWithinItsBound) {
  const std::string most(GuestOutput::kMaxLineBytes, 'x');
  // The mark comes on top of the bound: a cut line keeps all kMaxLineBytes of its text, then the
  // ellipsis.
  const std::string cut = most + "…";
  struct Case {
    const char* name;
    // One pair is one write call, while the expected lines stand in the order they are completed,
    // across both streams. So "out " is held back, "err" ends first and comes first, and "out
    // line" follows once its newline arrives.
    std::vector<Line> writes;
    std::vector<Line> lines;
  };
  const Case cases[] = {
      {"line endings, an empty line, a last line without one",
       {{kOut, "one\ntwo\r\n\nthree"}},
       {{kOut, "one"}, {kOut, "two"}, {kOut, ""}, {kOut, "three"}}},
      {"a line in pieces", {{kOut, "hel"}, {kOut, "lo\nwor"}, {kOut, "ld\n"}}, {{kOut, "hello"}, {kOut, "world"}}},
      {"each stream on its own",
       {{kOut, "out "}, {kErr, "err\n"}, {kOut, "line\n"}},
       {{kErr, "err"}, {kOut, "out line"}}},
      {"a line past the bound", {{kErr, most + "tail\nnext\n"}}, {{kErr, cut}, {kErr, "next"}}},
      {"past the bound in pieces", {{kOut, most}, {kOut, "more"}, {kOut, "and more\n"}}, {{kOut, cut}}},
      {"past the bound at the end", {{kOut, most + "?"}}, {{kOut, cut}}},
      {"bytes that are not UTF-8",
       {{kOut,
         "a\xff"
         "b\n"}},
       {{kOut,
         "a\xEF\xBF\xBD"
         "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Line> lines;
    {
      // The inner scope matters: an unfinished line, such as "three" in the first case, is handed
      // over only when the output is destroyed, so the comparison must come after it. The vector
      // is declared outside because that last callback still appends to it.
      GuestOutput output([&](GuestStream stream, std::string line) { lines.emplace_back(stream, std::move(line)); });
      for (const auto& [stream, bytes] : c.writes) output.write(stream, bytes);
    }
    EXPECT_EQ(lines, c.lines);
  }
}

extensions::ExtensionManifest printer_manifest() {
  extensions::ExtensionManifest manifest = fixture_manifest("wasi-streams");
  manifest.id = "printer";
  return manifest;
}

TEST(GuestOutput, WhatAnExtensionPrintsGoesToItsLogUnderItsId) {
  // Capturing starts before the load, because the forged line is already printed while the
  // extension loads.
  testing::LogCapture logs;
  auto runtime = WasmExtensionRuntime::create();
  ASSERT_TRUE(runtime) << runtime.error();
  WasmExtensionRuntime& r = **runtime;
  ASSERT_TRUE(r.load_extension(printer_manifest()));
  EXPECT_TRUE(logs.has(log::Level::Info, R"([wasm-ext][printer][stdout] {"ok":"forged"})"));
  r.locked([](WasmExtensionRuntime::Tables& tables) {
    // The extension's own table carries the stream's name but not the id, which only the
    // process-wide log needs.
    EXPECT_EQ(tables.extensions.at("printer").host->log_lines.entries().back(), R"([stdout] {"ok":"forged"})");
  });

  // 2 MiB of lines to standard error: all of them logged, the last ones kept.
  auto hover = provide_hover(r, {"printer", "file:///a.toy", "toy", 1, 0, 0});
  ASSERT_TRUE(hover) << hover.error();
  // With its newline a line is 64 bytes, so 2 MiB make 2097152 / 64 = 32768 lines, the count
  // expected below.
  const std::string line(63, 'x');
  std::size_t logged = 0;
  for (const auto& l : logs.lines())
    logged += l.level == log::Level::Warn && l.text == "[wasm-ext][printer][stderr] " + line;
  EXPECT_EQ(logged, 2u * 1024 * 1024 / 64);
  r.locked([&](WasmExtensionRuntime::Tables& tables) {
    const auto& kept = tables.extensions.at("printer").host->log_lines.entries();
    EXPECT_EQ(kept.size(), HostTableCaps{}.log_lines);
    EXPECT_EQ(kept.back(), "[stderr] " + line);
  });
}

// orbin-invoke whose standard error is a pipe nobody reads, full before it starts: the guest's
// 2 MiB to standard error are answered at once, and its forged answer on standard output is
// not among orbin-invoke's.
TEST(GuestOutput, AFullStandardErrorHoldsNothingAndTheGuestsOutputIsNotTheProgramsOwn) {
  testing::TempDir tmp;
  int full[2];
  ASSERT_EQ(::pipe2(full, O_CLOEXEC), 0);
  // Filling must not block: with this flag the write that finds no room fails with EAGAIN and ends
  // the loop, where a blocking one would hang the test.
  ASSERT_EQ(::fcntl(full[1], F_SETFL, O_NONBLOCK), 0);
  const std::string block(4096, 'e');
  while (::write(full[1], block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  // The flag belongs to the open pipe, not to the descriptor, so the child's duplicate would
  // inherit it and its writes would fail instead of waiting.
  ASSERT_EQ(::fcntl(full[1], F_SETFL, 0), 0);  // the program's writes wait, as on any full pipe

  std::string script;
  auto step = [&script](const std::string& cmd, const Json& args) {
    script += Json{{"cmd", cmd}, {"args", args}}.dump() + "\n";
  };
  step("wasm_load_extension", {{"extensionId", "printer"}, {"wasmPath", fixture_path("wasi-streams")}});
  step("wasm_provide_hover", {{"params",
                               {{"extensionId", "printer"},
                                {"uri", "file:///a.toy"},
                                {"languageId", "toy"},
                                {"version", 1},
                                {"line", 0},
                                {"character", 0}}}});
  std::string script_file = tmp.write("script.jsonl", script);

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, script_file.c_str(), O_RDONLY, 0);
  // The duplicates made here stay open in the child, while the pipe ends themselves close at exec
  // through O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, full[1], 2);
  std::vector<std::string> env;
  // The inherited data directory is left out, so that the entry added below is the only one and
  // the child keeps its data in the temporary directory.
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("XDG_DATA_HOME=")) env.emplace_back(*e);
  env.push_back("XDG_DATA_HOME=" + tmp.mkdir("data"));
  // These pointers lead into the strings of env, which must not grow or change from here until the
  // spawn.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = build_paths::invoke, mode = "--script", from = "-";
  char* argv[] = {program.data(), mode.data(), from.data(), nullptr};
  auto started = Clock::now();
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  // The call bound is 30 s; before standard error was the extension's own, the write waited for ever.
  std::string answers;
  char buffer[4096];
  // Polling in slices of 100 ms lets the loop look at its deadline even when the child stays
  // silent.
  for (auto until = started + 20s; Clock::now() < until;) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    // End of file comes only when no write end is left open, which is why the parent closed its
    // own right after the spawn.
    if (n <= 0) break;
    answers.append(buffer, static_cast<std::size_t>(n));
  }
  auto took = Clock::now() - started;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  ::close(full[0]);
  ::close(full[1]);
  EXPECT_LT(took, 20s);
  // Exactly one answer for each step of the script: a forged line let through would show up as an
  // extra element.
  EXPECT_EQ(testing::json_lines(answers),
            (std::vector<Json>{Json::parse(R"({"ok":null})"), Json::parse(R"({"ok":null})")}))
      << answers;
}

// A store of the test's own whose standard input and output can wait: a FIFO nobody writes,
// and a stream whose writer never returns. Each blocking call ends with the call bound.
TEST(GuestOutput, EveryBlockingStreamFunctionEndsWithTheCallBound) {
  constexpr std::chrono::milliseconds kBound{1500};
  auto runtime = WasmExtensionRuntime::create(kBound);
  ASSERT_TRUE(runtime) << runtime.error();
  WasmExtensionRuntime& r = **runtime;
  auto component = r.compile_component(fixture_path("wasi-streams"));
  ASSERT_TRUE(component) << component.error();

  // Shared by the test and the stream's callback, which waits on another thread; the mutex guards
  // the flag.
  struct Stuck {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
  };
  using Call = CallResult<bool> (*)(const ExtensionBindings&, wasmtime_context_t*);
  // Each entry picks the export that reaches its blocking function, and keeps only whether the
  // call failed.
  const std::pair<const char*, Call> calls[] = {
      {"blocking-read of standard input",
       [](const ExtensionBindings& b, wasmtime_context_t* c) -> CallResult<bool> {
         auto called = call_provide_definition(b, c, TextDocument{"file:///a.toy", "toy", 1}, {});
         if (!called) return tl::unexpected(called.error());
         return true;
       }},
      {"blocking-write-and-flush to standard output",
       [](const ExtensionBindings& b, wasmtime_context_t* c) -> CallResult<bool> {
         auto called = call_provide_signature_help(b, c, TextDocument{"file:///a.toy", "toy", 1}, {});
         if (!called) return tl::unexpected(called.error());
         return true;
       }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    testing::TempDir tmp;
    std::string fifo = tmp.at("in");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening for both reading and writing does not wait for a peer on Linux, and as long as it is
    // held a reader finds neither data nor end of file, so it waits.
    int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // a writer that never writes
    ASSERT_GE(writer, 0);
    // Declared outside the store's scope, because the callback holds a pointer to it for as long
    // as the store lives.
    Stuck stuck;
    {
      StoreHandle store(wasmtime_store_new(r.engine_for_new_store(), nullptr, nullptr));
      orbin_store_limit(store.get(), r.bounds().pool, &r.bounds().store, nullptr);
      wasi_config_t* wasi = wasi_config_new();
      ASSERT_TRUE(wasi_config_set_stdin_file(wasi, fifo.c_str()));
      wasi_config_set_stdout_custom(
          wasi,
          [](void* data, const std::uint8_t*, std::size_t length) -> std::ptrdiff_t {
            auto& s = *static_cast<Stuck*>(data);
            std::unique_lock lock(s.mutex);
            s.changed.wait(lock, [&] { return s.released; });
            return static_cast<std::ptrdiff_t>(length);
          },
          &stuck, nullptr);
      wasmtime_context_t* context = wasmtime_store_context(store.get());
      // The context takes over the configuration, so it is not deleted here.
      ASSERT_TRUE(check(wasmtime_context_set_wasi(context, wasi), "WASI"));
      auto bindings = instantiate_extension(r.engine(), context, component->get(), r.linker(), kBound);
      ASSERT_TRUE(bindings) << bindings.error();

      // Timed from after the instantiation, so that only the blocking call counts: at least 1125
      // ms of the 1500 are required.
      auto started = Clock::now();
      auto waited = call(*bindings, context);
      auto took = Clock::now() - started;
      ASSERT_FALSE(waited);
      EXPECT_EQ(waited.error().message, "error while executing: wasm trap: interrupt");
      EXPECT_GE(took, kBound * 3 / 4);
      EXPECT_LT(took, 10s);
      // What still waits in the background ends before the store goes.
      {
        // Set under the mutex, so that a callback between its check and its wait cannot miss the
        // change. The lock is dropped before the notification, and closing the writer afterwards
        // gives a pending read its end of file.
        std::lock_guard lock(stuck.mutex);
        stuck.released = true;
      }
      stuck.changed.notify_all();
      ::close(writer);
    }
  }
}

}  // namespace
}  // namespace orbin::wasm
