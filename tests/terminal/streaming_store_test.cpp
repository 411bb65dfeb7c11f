#include "terminal/streaming_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "support/env.hpp"
#include "support/events.hpp"
#include "support/invoke.hpp"
#include "support/temp_dir.hpp"
#include "support/threads.hpp"

namespace orbin::terminal {
namespace {

using testing::has_event;
using ::testing::HasSubstr;
using testing::wait_for_events;
using Events = std::vector<RecordingEventSink::Event>;

using testing::make_env;

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override { store = std::make_shared<StreamingTerminalStore>(env); }

  // Every session a test starts ends before the sink goes away.
  void TearDown() override {
    for (std::uint32_t id = 1; id < 16; ++id) (void)store->kill(id);
    wait_for_events(
        sink,
        [&](const Events& events) {
          std::size_t exits = 0;
          for (const auto& e : events) exits += e.name == "terminal-exit";
          return exits >= started;
        },
        std::chrono::seconds(10));
  }

  // Before the test's first spawn: the store reads another application environment.
  void use_env(const std::vector<std::string>& entries) {
    env = make_env(entries);
    store = std::make_shared<StreamingTerminalStore>(env);
  }

  Result<std::uint32_t> spawn(TerminalSpawnOptions options) {
    auto id = store->spawn(sink, std::move(options));
    if (id) ++started;
    return id;
  }

  static TerminalSpawnOptions sh(std::string script) {
    TerminalSpawnOptions options;
    options.shell = "/bin/sh";
    options.args = std::vector<std::string>{"-c", std::move(script)};
    return options;
  }

  // The concatenated output of one session once its exit has arrived, and its exit flag.
  std::pair<std::string, int> output_until_exit(std::uint32_t id) {
    auto events = wait_for_events(sink, [&](const Events& all) {
      for (const auto& e : all)
        if (e.name == "terminal-exit" && e.payload["terminal_id"] == id) return true;
      return false;
    });
    std::string out;
    int flag = -1;
    for (const auto& e : events) {
      if (e.payload["terminal_id"] != id) continue;
      if (e.name == "terminal-data") out += e.payload["data"].get<std::string>();
      if (e.name == "terminal-exit") flag = e.payload["exit_code"].get<int>();
    }
    return {out, flag};
  }

  // Output so far until it holds `needle`.
  std::string output_containing(std::uint32_t id, const std::string& needle) {
    std::string out;
    wait_for_events(sink, [&](const Events& all) {
      out.clear();
      for (const auto& e : all)
        if (e.name == "terminal-data" && e.payload["terminal_id"] == id) out += e.payload["data"].get<std::string>();
      return out.find(needle) != std::string::npos;
    });
    return out;
  }

  // The characters of a session's output so far, as the page counts them.
  std::uint64_t received(std::uint32_t id) {
    std::uint64_t chars = 0;
    for (const auto& e : sink.events())
      if (e.name == "terminal-data" && e.payload["terminal_id"] == id)
        chars += OutputFlow::page_length(e.payload["data"].get<std::string>());
    return chars;
  }

  // The output's length once the reader is held back: once it has not grown for 300 ms.
  std::uint64_t held_back(std::uint32_t id) {
    std::uint64_t before = received(id);
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const std::uint64_t now = received(id);
      if (now == before && now > 0) return now;
      before = now;
    }
    ADD_FAILURE() << "the output never stopped, at " << before << " characters";
    return before;
  }

  testing::TempDir home;
  platform::Environment env = make_env({"PATH=/usr/bin:/bin", "HOME=" + home.str(), "LANG=C.UTF-8"});
  RecordingEventSink sink;
  std::shared_ptr<StreamingTerminalStore> store;
  std::size_t started = 0;
};

TEST_F(TerminalTest, OutputArrivesAsDataEventsAndTheExitAsAFailureFlag) {
  auto failing = spawn(sh("printf 'A\\n'; exit 3"));
  ASSERT_TRUE(failing) << failing.error();
  EXPECT_EQ(output_until_exit(*failing), std::make_pair(std::string("A\r\n"), 1));

  auto fine = spawn(sh("printf 'B\\n'"));
  ASSERT_TRUE(fine);
  EXPECT_EQ(output_until_exit(*fine), std::make_pair(std::string("B\r\n"), 0));

  auto signalled = spawn(sh("kill -TERM $$"));
  ASSERT_TRUE(signalled);
  EXPECT_EQ(output_until_exit(*signalled).second, 1);

  // The last data event comes before the exit event, which comes once.
  auto events = sink.events();
  std::size_t exits = 0;
  for (const auto& e : events) exits += e.name == "terminal-exit" && e.payload["terminal_id"] == *failing;
  EXPECT_EQ(exits, 1u);
  EXPECT_EQ(events.back().name, "terminal-exit");
  EXPECT_EQ(events.back().payload.dump(), "{\"terminal_id\":3,\"exit_code\":1}");
}

TEST_F(TerminalTest, IdsCountSuccessfulSpawnsOnly) {
  EXPECT_EQ(*spawn(sh("exit 0")), 1u);
  TerminalSpawnOptions missing;
  missing.shell = "/nonexistent/shell";
  EXPECT_EQ(spawn(missing).error(),
            "Failed to spawn shell '/nonexistent/shell': No such file or directory (os error 2)");
  TerminalSpawnOptions empty;
  empty.shell = "";
  EXPECT_EQ(spawn(empty).error(), "Failed to spawn shell '': program not found");
  auto nul = sh("exit 0");
  nul.args->push_back(std::string("a\0b", 3));
  EXPECT_EQ(spawn(nul).error(), "Failed to spawn shell '/bin/sh': nul byte found in provided data");
  EXPECT_EQ(*spawn(sh("exit 0")), 2u);
  EXPECT_EQ(*spawn(sh("exit 0")), 3u);
}

// Prints the variables the terminal sets or copies.
const std::string kShowEnv =
    "printf '%s|%s|%s|%s|%s|%s|%s\\n' \"$TERM\" \"$COLORTERM\" \"$TERM_PROGRAM\" \"$HOME\" \"${USERPROFILE-unset}\" "
    "\"${TERM_PROGRAM_VERSION-unset}\" \"$LANG\"";

TEST_F(TerminalTest, EnvironmentIsBuiltInOrderWithTheCallersEntriesLast) {
  auto plain = spawn(sh(kShowEnv));
  ASSERT_TRUE(plain);
  EXPECT_EQ(output_until_exit(*plain).first,
            "xterm-256color|truecolor|Orbin|" + home.str() + "|unset|unset|C.UTF-8\r\n");
}

// HOME unset and USERPROFILE set: HOME follows USERPROFILE; the caller's env wins over both.
TEST_F(TerminalTest, HomeFollowsUserProfileAndCallerEntriesWin) {
  use_env({"PATH=/usr/bin:/bin", "USERPROFILE=/profile", "LANG=C.UTF-8"});
  auto profile = spawn(sh(kShowEnv));
  ASSERT_TRUE(profile);
  EXPECT_EQ(output_until_exit(*profile).first, "xterm-256color|truecolor|Orbin|/profile|/profile|unset|C.UTF-8\r\n");
  auto overridden = sh(kShowEnv);
  overridden.env = std::map<std::string, std::string>{{"TERM", "dumb"}, {"HOME", "/elsewhere"}};
  auto caller = spawn(overridden);
  ASSERT_TRUE(caller);
  EXPECT_EQ(output_until_exit(*caller).first, "dumb|truecolor|Orbin|/elsewhere|/profile|unset|C.UTF-8\r\n");
}

TEST_F(TerminalTest, WorkingFolderFallsBackToHome) {
  auto folder = home.mkdir("work");
  auto file = home.write("file.txt", "x");
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {folder, folder},   {"", home.str()},           {home.at("missing"), home.str()},
      {file, home.str()}, {std::nullopt, home.str()},
  };
  for (const auto& [cwd, expected] : cases) {
    auto options = sh("pwd");
    options.cwd = cwd;
    auto id = spawn(options);
    ASSERT_TRUE(id);
    EXPECT_EQ(output_until_exit(*id).first, expected + "\r\n") << cwd.value_or("(none)");
  }
}

TEST_F(TerminalTest, LoginFlagOnlyForKnownShellNamesWithoutArgs) {
  // Stubs that print their arguments, named like the shells.
  auto bin = home.mkdir("bin");
  for (const char* name : {"sh", "bash.exe", "zsh"}) {
    auto path = home.write(std::string("bin/") + name, "#!/bin/sh\necho \"args:$*\"\n");
    ::chmod(path.c_str(), 0755);
  }
  const std::vector<std::tuple<std::string, std::optional<std::vector<std::string>>, std::string>> cases = {
      {bin + "/sh", std::nullopt, "args:-l\r\n"},
      {bin + "/zsh", std::nullopt, "args:-l\r\n"},
      {bin + "/bash.exe", std::nullopt, "args:\r\n"},
      {bin + "/sh", std::vector<std::string>{}, "args:\r\n"},
      {bin + "/sh", std::vector<std::string>{"x", "y"}, "args:x y\r\n"},
  };
  for (const auto& [shell, args, expected] : cases) {
    TerminalSpawnOptions options;
    options.shell = shell;
    options.args = args;
    auto id = spawn(options);
    ASSERT_TRUE(id);
    EXPECT_EQ(output_until_exit(*id).first, expected) << shell;
  }
}

TEST_F(TerminalTest, SizeResizeAndInput) {
  TerminalSpawnOptions options;
  options.shell = "/bin/sh";
  options.args = std::vector<std::string>{};
  options.cols = 100;
  options.rows = 30;
  auto id = spawn(options);
  ASSERT_TRUE(id);
  ASSERT_TRUE(store->write(*id, "stty size\n"));
  EXPECT_THAT(output_containing(*id, "30 100"), HasSubstr("30 100"));
  ASSERT_TRUE(store->resize(*id, 120, 40));
  ASSERT_TRUE(store->write(*id, "stty size\n"));
  EXPECT_THAT(output_containing(*id, "40 120"), HasSubstr("40 120"));
  ASSERT_TRUE(store->write(*id, "exit 0\n"));
  EXPECT_EQ(output_until_exit(*id).second, 0);
  // An ended session is gone from the table.
  EXPECT_EQ(store->write(*id, "x").error(), "Terminal 1 not found");
  EXPECT_EQ(store->resize(*id, 1, 1).error(), "Terminal 1 not found");
  EXPECT_EQ(store->pid(*id).error(), "Terminal 1 not found");
}

TEST_F(TerminalTest, KillEndsTheSessionWithFlagZero) {
  auto id = spawn(sh("exec sleep 30"));
  ASSERT_TRUE(id);
  auto pid = store->pid(*id);
  ASSERT_TRUE(pid);
  EXPECT_EQ(::getsid(static_cast<pid_t>(*pid)), static_cast<pid_t>(*pid));
  ASSERT_TRUE(store->kill(*id));
  EXPECT_EQ(output_until_exit(*id).second, 0);
  EXPECT_EQ(store->kill(*id).error(), "Terminal 1 not found");
}

// A job in a session of its own outlives the kill of the shell's group and keeps the
// terminal's slave open; the reader must end anyway.
TEST_F(TerminalTest, KillEndsTheReaderEvenWhenAJobHoldsTheTerminal) {
  const std::size_t threads_before = testing::threads_of_this_process();
  auto marker = home.at("holder.pid");
  auto id = spawn(sh("setsid sh -c 'trap \"\" HUP; echo $$ > " + marker + "; exec sleep 30' & sleep 30"));
  ASSERT_TRUE(id);
  for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(store->kill(*id));
  auto started_at = std::chrono::steady_clock::now();
  EXPECT_EQ(output_until_exit(*id).second, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started_at, std::chrono::seconds(3));

  pid_t holder = 0;
  std::ifstream(marker) >> holder;
  ASSERT_GT(holder, 0);
  EXPECT_EQ(::kill(holder, 0), 0) << "the holder should still be running";
  ::kill(holder, SIGKILL);
  // The reader thread is gone once its exit event is out.
  EXPECT_LE(testing::threads_once_ended(threads_before), threads_before);
}

// Flow control: a client that never acknowledges is never held back. Once it has, the reader
// stops past the high watermark and reads on only when what is unacknowledged is down to the low
// one; a kill ends a session that is held back at once.
TEST_F(TerminalTest, OutputWaitsForThePageOnceItAcknowledges) {
  constexpr std::uint64_t kHigh = OutputFlow::kHighWatermark;
  constexpr std::uint64_t kLow = OutputFlow::kLowWatermark;
  constexpr std::uint64_t kRead = 8192;  // a read's most characters
  auto never = spawn(sh("stty raw -echo; exec yes"));
  ASSERT_TRUE(never);
  wait_for_events(sink, [&](const Events&) { return received(*never) > 4 * kHigh; });
  EXPECT_GT(received(*never), 4 * kHigh);
  ASSERT_TRUE(store->kill(*never));
  output_until_exit(*never);

  // The flood starts once the first acknowledgement is in.
  auto id = spawn(sh("stty raw -echo; read go; exec yes"));
  ASSERT_TRUE(id);
  ASSERT_TRUE(store->acknowledge(*id, 0));
  ASSERT_TRUE(store->write(*id, "\n"));
  const std::uint64_t held = held_back(*id);
  EXPECT_GT(held, kHigh);
  EXPECT_LE(held, kHigh + kRead);

  // One character above the low watermark holds it still; the next lets it go on.
  ASSERT_TRUE(store->acknowledge(*id, held - kLow - 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(received(*id), held);
  ASSERT_TRUE(store->acknowledge(*id, 1));
  wait_for_events(sink, [&](const Events&) { return received(*id) > held; });
  const std::uint64_t again = held_back(*id);
  EXPECT_GT(again, held - kLow + kHigh);
  EXPECT_LE(again, held - kLow + kHigh + kRead);

  // More than is on its way counts as all of it.
  ASSERT_TRUE(store->acknowledge(*id, 100 * kHigh));
  const std::uint64_t third = held_back(*id);
  EXPECT_GT(third, again + kHigh);
  EXPECT_LE(third, again + kHigh + kRead);

  ASSERT_TRUE(store->kill(*id));
  const auto killed_at = std::chrono::steady_clock::now();
  EXPECT_EQ(output_until_exit(*id).second, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, std::chrono::seconds(3));
  EXPECT_EQ(store->acknowledge(*id, 1).error(), "Terminal 2 not found");
}

// A Ctrl+C typed into a flood the page is behind on is followed by little: the flood was held
// back, so what comes after it up to the prompt is what the terminal itself buffered.
TEST_F(TerminalTest, ACtrlCIntoAHeldBackFloodIsFollowedByLittle) {
  TerminalSpawnOptions bash;
  bash.shell = "/bin/bash";
  bash.args = std::vector<std::string>{"--norc", "--noprofile", "-i"};
  bash.env = std::map<std::string, std::string>{{"PS1", "ready-$((6*7))> "}};
  auto id = spawn(bash);
  ASSERT_TRUE(id) << id.error();
  output_containing(*id, "ready-42> ");
  std::uint64_t acknowledged = received(*id);
  ASSERT_TRUE(store->acknowledge(*id, acknowledged));
  ASSERT_TRUE(store->write(*id, "yes\n"));
  const std::uint64_t held = held_back(*id);
  EXPECT_GT(held, OutputFlow::kHighWatermark);

  ASSERT_TRUE(store->write(*id, "\x03"));
  // The page catches up, writing all it is given, until the prompt is back.
  std::string after;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       after.find("ready-42> ") == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
    const std::uint64_t now = received(*id);
    ASSERT_TRUE(store->acknowledge(*id, now - acknowledged));
    acknowledged = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string out;
    for (const auto& e : sink.events())
      if (e.name == "terminal-data" && e.payload["terminal_id"] == *id) out += e.payload["data"].get<std::string>();
    after = out.substr(held);
  }
  EXPECT_NE(after.find("^C\r\n"), std::string::npos) << after.size() << " characters after the Ctrl+C";
  EXPECT_NE(after.find("ready-42> "), std::string::npos);
  // The terminal's buffers hold some tens of KiB.
  EXPECT_LT(after.size(), 256u * 1024);
}

// Characters split across reads arrive whole: the pty hands out whatever is ready, which cuts
// multi-byte sequences at arbitrary places.
TEST_F(TerminalTest, MultiByteOutputSplitAcrossReadsArrivesIntact) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += i % 7 == 0 ? "\xe2\x82\xac" : i % 7 == 1 ? "\xf0\x9f\x98\x80" : "\xc3\xa4x";
  auto file = home.write("utf8.txt", text);
  auto id = spawn(sh("stty raw -echo; cat " + file));
  ASSERT_TRUE(id);
  auto [out, flag] = output_until_exit(*id);
  EXPECT_EQ(flag, 0);
  EXPECT_TRUE(out == text) << "lengths " << out.size() << " vs " << text.size();
  for (const auto& e : sink.events())
    if (e.name == "terminal-data") {
      EXPECT_LE(e.payload["data"].get<std::string>().size(), 8192u);
    }
}

}  // namespace
}  // namespace orbin::terminal

namespace orbin::terminal {
namespace {

// The registered commands in the real tool: argument reading, the state objects, events.
TEST(TerminalCommands, RunThroughTheRealTool) {
  testing::TempDir data;
  const std::vector<Json> script = {
      {{"cmd", "terminal_spawn"}, {"args", {{"shell", "/bin/sh"}, {"args", {"-c", "printf 'A\\n'; exit 3"}}}}},
      {{"wait_event", "terminal-exit"}, {"timeout_ms", 10000}},
      {{"cmd", "terminal_spawn"}, {"args", {{"cols", 70000}}}},
      {{"cmd", "terminal_write"}, {"args", {{"terminalId", 1}, {"data", "x"}}}},
      {{"cmd", "term_spawn"}, {"args", {{"shell", "dash"}, {"cwd", data.str()}}}},
      {{"cmd", "term_signal"}, {"args", {{"handle", 9}, {"signal", 2}}}},
      {{"cmd", "term_kill"}, {"args", {{"handle", 1}}}},
      {{"cmd", "term_list"}},
      {{"cmd", "check_shell_exists"}, {"args", {{"path", "sh"}}}},
      {{"cmd", "terminal_acknowledge"}, {"args", {{"terminalId", 1}, {"chars", 10}}}},
      {{"cmd", "terminal_acknowledge"}, {"args", {{"terminalId", 1}, {"chars", -1}}}},
  };
  std::string text;
  for (const auto& line : script) text += line.dump() + "\n";
  auto out = testing::run_invoke({"--script", "-"}, text, {"XDG_DATA_HOME=" + data.str()});
  ASSERT_EQ(out.status, 0) << out.err;
  std::vector<Json> lines;
  std::size_t start = 0;
  while (start < out.out.size()) {
    auto end = out.out.find('\n', start);
    lines.push_back(Json::parse(out.out.substr(start, end - start)));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 13u) << out.out;
  // The reader's output and the exit may be printed before or after the spawn's answer; the
  // events keep their own order.
  std::stable_partition(lines.begin(), lines.begin() + 3, [](const Json& line) { return !line.contains("event"); });
  EXPECT_EQ(lines[0], Json({{"ok", 1}}));
  EXPECT_EQ(lines[1], Json({{"event", "terminal-data"}, {"payload", {{"terminal_id", 1}, {"data", "A\r\n"}}}}));
  EXPECT_EQ(lines[2], Json({{"event", "terminal-exit"}, {"payload", {{"terminal_id", 1}, {"exit_code", 1}}}}));
  EXPECT_EQ(lines[3], Json({{"err",
                             "invalid args `cols` for command `terminal_spawn`: invalid value: integer `70000`, "
                             "expected u16"}}));
  EXPECT_EQ(lines[4], Json({{"err", "Terminal 1 not found"}}));
  EXPECT_EQ(lines[5]["event"], "term-started");
  EXPECT_EQ(lines[5]["payload"]["shell"], "Dash");
  EXPECT_EQ(lines[5]["payload"]["cwd"], data.str());
  EXPECT_EQ(lines[6], Json({{"ok", 1}}));
  EXPECT_EQ(lines[7], Json({{"err", "Terminal 9 not found"}}));
  EXPECT_EQ(lines[8], Json({{"ok", nullptr}}));
  EXPECT_EQ(lines[9], Json({{"ok", Json::array()}}));
  EXPECT_EQ(lines[10], Json({{"ok", true}}));
  EXPECT_EQ(lines[11], Json({{"err", "Terminal 1 not found"}}));
  EXPECT_EQ(lines[12], Json({{"err",
                              "invalid args `chars` for command `terminal_acknowledge`: invalid value: integer `-1`, "
                              "expected u64"}}));
}

}  // namespace
}  // namespace orbin::terminal
