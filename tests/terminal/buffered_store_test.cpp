/*
 * Exercises a store of terminal sessions whose output is collected by polling: lines pass from a
 * shell through a bounded channel, and a read drains that channel into a ring of the newest lines
 * before taking from it. The ring and the channel are first driven alone with handmade lines. The
 * other tests use a fixture that starts real shells in a fixed environment, types commands at them
 * and polls for text or for their end. Commands are often worded so that the awaited text, such as
 * ok-5 from ok-$((2+3)), cannot come from the terminal's echo of the typed line.
 */
#include "terminal/buffered_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/env.hpp"
#include "support/events.hpp"
#include "support/session.hpp"
#include "support/temp_dir.hpp"

namespace orbin::terminal {
namespace {

using ::testing::HasSubstr;
using Events = std::vector<RecordingEventSink::Event>;

// ---- ring and channel ------------------------------------------------------------------------

OutputLine line(std::string text) { return OutputLine{std::move(text), false, 1}; }

TEST(OutputRing, KeepsTheNewestTenThousandAndCountsWhatItDrops) {
  OutputRing ring;
  for (int i = 0; i < 10005; ++i) ring.push(line(std::to_string(i)));
  EXPECT_EQ(ring.size(), 10000u);
  EXPECT_EQ(ring.total(), 10005u);
  EXPECT_EQ(ring.take_dropped(), 5u);
  // Asking for the dropped count also resets it, so each loss is reported once.
  EXPECT_EQ(ring.take_dropped(), 0u);
  auto oldest = ring.take(3);
  ASSERT_EQ(oldest.size(), 3u);
  EXPECT_EQ(oldest[0].text, "5");
  EXPECT_EQ(oldest[2].text, "7");
  EXPECT_EQ(ring.take(0).size(), 0u);
  // Asking for more than is there gives what is left: 10000 - 3 = 9997.
  EXPECT_EQ(ring.take(100000).size(), 9997u);
  EXPECT_EQ(ring.size(), 0u);
  // The total counts lines ever pushed; neither dropping nor taking lowers it.
  EXPECT_EQ(ring.total(), 10005u);
}

TEST(OutputChannel, BlocksWhenFullAndClosingWakesTheSender) {
  OutputChannel channel(2);
  ASSERT_TRUE(channel.send(line("a")));
  ASSERT_TRUE(channel.send(line("b")));
  std::atomic<int> outcome{-1};
  // The third line finds both places taken, so this send has to run on a thread of its own or the
  // test itself would hang.
  std::thread sender([&] { outcome = channel.send(line("c")) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(outcome, -1) << "a full channel makes the sender wait";
  auto first = channel.try_receive();
  // Two levels of optional: the outer one says an item was waiting, the inner one is empty when
  // that item is the end marker.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->text, "a");
  // Joining before the check means the outcome is final: the freed place let "c" in.
  sender.join();
  EXPECT_EQ(outcome, 1);

  // The channel holds "b" and "c" again, so "d" waits until the close makes its send answer false.
  std::thread blocked([&] { outcome = channel.send(line("d")) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  channel.close();
  blocked.join();
  EXPECT_EQ(outcome, 0);
  EXPECT_FALSE(channel.send(line("e")));
  // "b" and "c" were never received, yet a closed channel hands out nothing more.
  EXPECT_FALSE(channel.try_receive());
}

// ---- sessions ------------------------------------------------------------------------------------

using testing::make_env;

// Member order matters: the environment is built from the home folder and the store from the
// environment, and on destruction the store goes before the sink its sessions were given.
class TermTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto handle : store->list()) (void)store->kill(handle);
  }

  // Call this before the first spawn: it replaces the store, and TearDown kills only the sessions
  // listed by the current one.
  void use_env(const std::vector<std::string>& entries) {
    env = make_env(entries);
    store = std::make_unique<BufferedTerminalStore>(env);
  }

  Result<std::uint32_t> spawn(std::optional<std::string> shell, std::optional<std::string> cwd = std::nullopt) {
    TermSpawnOptions options;
    options.shell = std::move(shell);
    options.cwd = std::move(cwd);
    return store->spawn(sink, std::move(options));
  }

  // Reads until the text read so far holds `needle` (or 10 s pass); answers that text.
  std::string read_until(std::uint32_t handle, const std::string& needle) {
    // A read removes the lines it returns, so the text is gathered here; a needle split over two
    // reads is still found. Whatever came after the needle in the same batch is used up too and
    // will not show in a later call.
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto result = store->read(handle, 1000);
      // The error goes into the returned text, so the caller's failed match prints it.
      if (!result) return out + "<" + result.error() + ">";
      for (const auto& l : result->lines) out += l.text;
      if (out.find(needle) != std::string::npos || !result->is_alive) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

  bool ends_within(std::uint32_t handle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto alive = store->is_alive(handle);
      // An error for an unknown handle does not count as an end; the loop then runs until the
      // timeout and answers false.
      if (alive && !*alive) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  testing::TempDir home;
  platform::Environment env =
      make_env({"PATH=/usr/bin:/bin", "HOME=" + home.str(), "TEMP=/t", "LANG=C.UTF-8", "SHELL=/bin/sh"});
  RecordingEventSink sink;
  std::unique_ptr<BufferedTerminalStore> store = std::make_unique<BufferedTerminalStore>(env);
};

TEST_F(TermTest, SpawnAnnouncesTheSessionAndStartsWithAnEmptyRing) {
  auto handle = spawn("dash", home.str());
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_EQ(*handle, 1u);
  auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "term-started");
  auto info = store->info(*handle);
  ASSERT_TRUE(info);
  EXPECT_EQ(events[0].payload.dump(),
            Json({{"handle", 1}, {"shell", "Dash"}, {"pid", info->pid}, {"cwd", home.str()}}).dump());
  // The size is the default, as none was asked for. The line total is 0 even if the shell has
  // already printed a prompt, because lines are counted when a read moves them into the ring.
  EXPECT_EQ(Json(*info).dump(), Json({{"handle", 1},
                                      {"shell", "Dash"},
                                      {"cwd", home.str()},
                                      {"pid", info->pid},
                                      {"cols", 80},
                                      {"rows", 24},
                                      {"is_alive", true},
                                      {"output_lines_total", 0}})
                                    .dump());
  EXPECT_EQ(store->list(), std::vector<std::uint32_t>{1});
  EXPECT_EQ(*spawn("dash"), 2u);
}

TEST_F(TermTest, ShellChoiceByNameOrPathIgnoringCaseElseTheDefault) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"DASH", "Dash"},           // the name, other letter case
      {"zsh", "Zsh"},             //
      {"/usr/bin/dash", "Dash"},  // part of the path
      {"no-such-shell", "sh"},    // no match: the default entry (SHELL=/bin/sh)
      {std::nullopt, "sh"},       //
  };
  for (const auto& [wanted, name] : cases) {
    auto handle = spawn(wanted);
    ASSERT_TRUE(handle) << handle.error();
    // The session carries the name of the entry that was chosen, not the text that was asked for.
    EXPECT_EQ(store->info(*handle)->shell, name) << wanted.value_or("(none)");
  }
}

TEST_F(TermTest, EnvironmentFolderAndSize) {
  // The byte ff is not valid UTF-8; the shell is expected to see en_US.UTF-8 in its place.
  use_env({"PATH=/usr/bin:/bin", "HOME=" + home.str(), "TEMP=/t", "LANG=\xff", "SHELL=/bin/sh"});
  TermSpawnOptions options;
  options.shell = "dash";
  options.cols = 100;
  options.rows = 30;
  // EXTRA is added to the shell's environment, while TERM replaces the value the shell would
  // otherwise get.
  options.env = std::map<std::string, std::string>{{"EXTRA", "e"}, {"TERM", "dumb"}};
  auto handle = store->spawn(sink, options);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(store->write(
      *handle,
      "echo \"[$TERM|$COLORTERM|$TERM_PROGRAM|$TERM_PROGRAM_VERSION|$TEMP|$LANG|$EXTRA|$(pwd)]\"; stty size\n"));
  // stty prints rows before columns, so 100 by 30 reads "30 100". It runs after the echo, so once
  // it shows up the bracketed text has been gathered as well.
  auto out = read_until(*handle, "30 100");
  EXPECT_THAT(out, HasSubstr("[dumb|truecolor|Orbin|0.1.0|/t|en_US.UTF-8|e|" + home.str() + "]"));
  EXPECT_THAT(out, HasSubstr("30 100"));

  ASSERT_TRUE(store->resize(*handle, 132, 40));
  EXPECT_EQ(store->info(*handle)->cols, 132);
  ASSERT_TRUE(store->write(*handle, "stty size\n"));
  EXPECT_THAT(read_until(*handle, "40 132"), HasSubstr("40 132"));
}

TEST_F(TermTest, AMissingFolderIsReportedAsGivenAndStillSpawns) {
  auto missing = home.at("does/not/exist");
  auto handle = spawn("dash", missing);
  ASSERT_TRUE(handle) << handle.error();
  // The session and its event both keep the folder as requested, although the shell cannot have
  // started in it.
  EXPECT_EQ(store->info(*handle)->cwd, missing);
  EXPECT_EQ(sink.events()[0].payload["cwd"], missing);
  ASSERT_TRUE(store->write(*handle, "echo ok-$((2+3))\n"));
  EXPECT_THAT(read_until(*handle, "ok-5"), HasSubstr("ok-5"));
}

TEST_F(TermTest, ReadTakesFromTheChannelIntoTheRing) {
  auto handle = spawn("dash");
  ASSERT_TRUE(handle);
  // Room for 20000 lines, so the sends below never block this thread, which is also the one that
  // reads.
  auto channel = std::make_shared<OutputChannel>(20000);
  // Swapping out the shell's own channel keeps its prompt out of the counts.
  store->replace_receiver_for_tests(*handle, channel);
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(channel->send(line(std::to_string(i))));
  // A read of no lines still drains the channel: all 10000 enter the ring, which is now exactly
  // full.
  auto first = store->read(*handle, 0);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->lines.empty());
  EXPECT_EQ(first->dropped, 0u);
  EXPECT_EQ(first->total, 10000u);
  EXPECT_EQ(store->info(*handle)->output_lines_total, 10000u);

  for (int i = 10000; i < 10005; ++i) ASSERT_TRUE(channel->send(line(std::to_string(i))));
  EXPECT_EQ(store->info(*handle)->output_lines_total, 10000u) << "info does not drain the channel";
  // The five new lines push out 0 to 4 before two are taken, hence 5 dropped and "5" as the first
  // line.
  auto second = store->read(*handle, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->dropped, 5u);
  EXPECT_EQ(second->total, 10005u);
  ASSERT_EQ(second->lines.size(), 2u);
  EXPECT_EQ(second->lines[0].text, "5");
  EXPECT_EQ(Json(second->lines[0]).dump(), "{\"text\":\"5\",\"is_stderr\":false,\"timestamp\":1}");
  auto third = store->read(*handle, 0);
  EXPECT_EQ(third->dropped, 0u);

  ASSERT_TRUE(channel->send(line("last")));
  // An empty item marks the end of the output. The read stops there, so "after the end" stays in
  // the channel and the total grows by one only, to 10006.
  ASSERT_TRUE(channel->send(std::nullopt));
  ASSERT_TRUE(channel->send(line("after the end")));
  auto ended = store->read(*handle, 100000);
  EXPECT_FALSE(ended->is_alive);
  EXPECT_EQ(ended->lines.back().text, "last");
  EXPECT_EQ(ended->total, 10006u);

  // Clearing starts a new ring with its total at 0 but leaves the channel alone.
  ASSERT_TRUE(store->clear_buffer(*handle));
  EXPECT_EQ(store->info(*handle)->output_lines_total, 0u);
  auto after_clear = store->read(*handle, 10);
  ASSERT_EQ(after_clear->lines.size(), 1u) << "items still in the channel reach the new ring";
  EXPECT_EQ(after_clear->lines[0].text, "after the end");
}

TEST_F(TermTest, TheShellsEndIsSeenByReadAndByIsAlive) {
  auto handle = spawn("dash");
  ASSERT_TRUE(handle);
  ASSERT_TRUE(store->write(*handle, "exit 3\n"));
  EXPECT_TRUE(ends_within(*handle, std::chrono::seconds(10)));
  auto read = store->read(*handle, 100);
  ASSERT_TRUE(read);
  // The store may know that the shell has ended before the reads have reached the end of its
  // output, so reading goes on until both agree.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (read->is_alive && std::chrono::steady_clock::now() < deadline) read = store->read(*handle, 100);
  EXPECT_FALSE(read->is_alive);
  // Nothing but term_kill removes a session; an ended one is killed without complaint.
  EXPECT_EQ(store->list(), std::vector<std::uint32_t>{*handle});
  EXPECT_TRUE(store->kill(*handle));
  EXPECT_TRUE(store->list().empty());
  // The first kill removed the session, so its handle is now unknown.
  EXPECT_EQ(store->kill(*handle).error(), "Terminal 1 not found");
}

TEST_F(TermTest, KillEndsTheWholeTree) {
  auto handle = spawn("bash");
  ASSERT_TRUE(handle);
  pid_t shell = static_cast<pid_t>(store->info(*handle)->pid);
  ASSERT_TRUE(store->write(*handle, "sleep 100 & sleep 100 & wait\n"));
  std::vector<pid_t> members;
  // Waits up to 5 s (500 times 10 ms) for the shell to start both sleeps; a kill before that would
  // prove nothing about the tree.
  for (int i = 0; i < 500 && members.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    members = testing::session_members(shell);
  }
  ASSERT_GE(members.size(), 2u);
  members.push_back(shell);
  std::vector<platform::UniqueFd> pidfds;
  // Opened before the kill, since a process number can be reused after its process ends, while a
  // pidfd stays with the process it was opened for.
  for (pid_t pid : members) pidfds.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ASSERT_TRUE(store->kill(*handle));
  for (const auto& fd : pidfds)
    EXPECT_TRUE(testing::ended_within(fd.get(), std::chrono::seconds(5))) << "a process of the tree is still running";
  EXPECT_TRUE(store->list().empty());
}

TEST_F(TermTest, UnknownHandlesAreNotFound) {
  // No session was started, so handle 7 is unknown and every operation must name it in the same
  // way.
  const std::string message = "Terminal 7 not found";
  EXPECT_EQ(store->write(7, "x").error(), message);
  EXPECT_EQ(store->resize(7, 1, 1).error(), message);
  EXPECT_EQ(store->read(7, 1).error(), message);
  EXPECT_EQ(store->kill(7).error(), message);
  EXPECT_EQ(store->info(7).error(), message);
  EXPECT_EQ(store->is_alive(7).error(), message);
  EXPECT_EQ(store->clear_buffer(7).error(), message);
  EXPECT_EQ(store->signal(7, 2).error(), message);
  EXPECT_EQ(store->set_cwd(7, "/").error(), message);
}

TEST_F(TermTest, SignalReachesTheForegroundJob) {
  auto handle = spawn("bash");
  ASSERT_TRUE(handle);
  // The escaped dollar keeps the sum unevaluated until the trap runs. The sleep is in the
  // background because a signal interrupts wait at once, whereas a trap is put off until a
  // foreground command ends.
  ASSERT_TRUE(
      store->write(*handle, "sh -c 'trap \"echo got-\\$((40+2)); exit\" INT; echo waiting; sleep 30 & wait'\n"));
  // The echoed command has a semicolon after "waiting", so the line break shows that the program
  // itself printed it, by which time its trap is set.
  read_until(*handle, "waiting\r\n");
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(store->signal(*handle, 2));
  EXPECT_THAT(read_until(*handle, "got-42"), HasSubstr("got-42"));
  // Well below the 30 s sleep, so it was the signal that ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_THAT(store->signal(*handle, 99999).error(),
              ::testing::StartsWith("Failed to send signal 99999: Invalid argument"));
}

// The folder text reaches the shell as data, never as code, in each shell's own quoting.
TEST_F(TermTest, SetCwdQuotesTheFolderForTheShell) {
  // Holds both kinds of quote, two forms of command substitution, a blank and the history mark,
  // each of which some shell treats specially.
  const std::string folder = home.mkdir("a'b\"$(touch X)`touch Y` c!!");
  for (const char* shell : {"bash", "dash", "zsh", "tcsh"}) {
    auto handle = spawn(shell, home.str());
    ASSERT_TRUE(handle) << shell;
    ASSERT_TRUE(store->set_cwd(*handle, folder));
    EXPECT_EQ(store->info(*handle)->cwd, folder);
    const bool csh = std::string_view(shell) == "tcsh";
    // tcsh keeps its folder in cwd, the others in PWD. The angle brackets tell the printed path
    // from the echo of the command that changed the folder.
    ASSERT_TRUE(store->write(*handle, csh ? "printf '<%s>\\n' \"$cwd\"\n" : "printf '<%s>\\n' \"$PWD\"\n"));
    EXPECT_THAT(read_until(*handle, "<" + folder + ">"), HasSubstr("<" + folder + ">")) << shell;
  }
  // A substitution that ran would have created X or Y: in the home folder if before the change of
  // folder, or in the new folder if after it.
  EXPECT_FALSE(std::filesystem::exists(home.at("X")));
  EXPECT_FALSE(std::filesystem::exists(home.at("Y")));
  EXPECT_FALSE(std::filesystem::exists(folder + "/X"));

  auto handle = spawn("dash");
  // A line break would end the typed command and make the rest a command of its own, so such a
  // folder is refused with an error.
  EXPECT_EQ(store->set_cwd(*handle, "/tmp\nrm -rf x").error(),
            "Failed to write: the folder holds a line break or NUL character");
}

}  // namespace
}  // namespace orbin::terminal
