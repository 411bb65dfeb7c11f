#include "platform/pty.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "platform/process_tree.hpp"
#include "support/session.hpp"
#include "support/temp_dir.hpp"

namespace orbin::platform {
namespace {

using ::testing::HasSubstr;

SpawnSpec sh(std::string script) {
  SpawnSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  return spec;
}

// What the terminal shows until it shows `needle`, or its output ends.
std::string read_until(PtyReader& reader, std::string_view needle) {
  std::string out;
  char buffer[4096];
  while (needle.empty() || out.find(needle) == std::string::npos) {
    auto n = reader.read(buffer, sizeof buffer);
    if (!n || *n == 0) break;
    out.append(buffer, *n);
  }
  return out;
}

// Everything the terminal shows until its output ends.
std::string read_all(PtyReader& reader) { return read_until(reader, ""); }

// `script` run in raw mode, without echo, on a pty of its own, once it has said it is ready.
struct RawProgram {
  explicit RawProgram(const std::string& script) {
    pty = Pty::open({24, 80});
    if (!pty) return;
    if (auto made = pty->reader()) reader.emplace(std::move(*made));
    if (auto made = pty->writer()) writer.emplace(std::move(*made));
    auto spawned = spawn_on_pty(*pty, sh("stty raw -echo; echo ready; " + script));
    if (spawned) child = *spawned;
    if (reader && writer && child) ready = read_until(*reader, "ready").find("ready") != std::string::npos;
  }
  bool started() const { return ready; }

  Result<Pty> pty = fail("not opened");
  std::optional<PtyReader> reader;
  std::optional<PtyWriter> writer;
  std::shared_ptr<Child> child;
  bool ready = false;
};

TEST(Pty, ChildSeesTheSizeAndItsControllingTerminal) {
  auto pty = Pty::open({30, 100});
  ASSERT_TRUE(pty) << pty.error();
  auto reader = pty->reader();
  ASSERT_TRUE(reader);
  auto child = spawn_on_pty(*pty, sh("stty size; tty; test \"$(ps -o sid= -p $$)\" -eq $$ && echo leader"));
  ASSERT_TRUE(child) << child.error();
  std::string out = read_all(*reader);
  EXPECT_THAT(out, HasSubstr("30 100\r\n"));
  EXPECT_THAT(out, HasSubstr(pty->slave_path() + "\r\n"));
  EXPECT_THAT(out, HasSubstr("leader\r\n"));
  EXPECT_EQ((*child)->wait()->code, 0);
}

TEST(Pty, ResizeReachesTheRunningProgram) {
  auto pty = Pty::open({24, 80});
  ASSERT_TRUE(pty);
  auto reader = pty->reader();
  auto writer = pty->writer();
  ASSERT_TRUE(reader && writer);
  auto child = spawn_on_pty(*pty, sh("read line; stty size"));
  ASSERT_TRUE(child);
  ASSERT_TRUE(pty->resize({40, 132}));
  ASSERT_TRUE(writer->write("go\n"));
  EXPECT_THAT(read_all(*reader), HasSubstr("40 132\r\n"));
}

TEST(Pty, EndOfOutputIsAZeroReadNotAnError) {
  auto pty = Pty::open({24, 80});
  ASSERT_TRUE(pty);
  auto reader = pty->reader();
  ASSERT_TRUE(reader);
  auto child = spawn_on_pty(*pty, sh("printf 'A\\n'; exit 3"));
  ASSERT_TRUE(child);
  EXPECT_EQ(read_all(*reader), "A\r\n");
  char byte;
  auto again = reader->read(&byte, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ((*child)->wait()->code, 3);
}

// A write larger than the terminal's input queue waits for the program to take it rather than
// stopping short.
TEST(Pty, AWriteLargerThanTheInputQueueArrivesWhole) {
  RawProgram program("head -c 1048576 | wc -c");
  ASSERT_TRUE(program.started());
  auto written = program.writer->write(std::string(1 << 20, 'x'));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, 1u << 20);
  EXPECT_THAT(read_all(*program.reader), HasSubstr("1048576"));
  EXPECT_EQ(program.child->wait()->code, 0);
}

TEST(Pty, CancelWakesABlockedReader) {
  auto pty = Pty::open({24, 80});
  ASSERT_TRUE(pty);
  auto reader = pty->reader();
  ASSERT_TRUE(reader);
  auto child = spawn_on_pty(*pty, sh("exec sleep 30"));
  ASSERT_TRUE(child);
  auto started = std::chrono::steady_clock::now();
  std::thread canceller([cancel = reader->canceller()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel->cancel();
  });
  char buffer[16];
  auto n = reader->read(buffer, sizeof buffer);
  canceller.join();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_TRUE((*child)->kill());
}

// A cancel may come while the reader is anywhere: before its first read, between two reads,
// just before it enters one, or inside one. Wherever it lands, the reader ends soon after.
TEST(Pty, CancelEndsTheReaderWhereverItComes) {
  auto pty = Pty::open({24, 80});
  ASSERT_TRUE(pty);
  auto child = spawn_on_pty(*pty, sh("stty raw -echo; while :; do printf x; sleep 0.001; done"));
  ASSERT_TRUE(child);
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    auto reader = pty->reader();
    ASSERT_TRUE(reader);
    std::atomic<bool> ended{false};
    std::thread reading([&] {
      char buffer[64];
      for (;;) {
        auto n = reader->read(buffer, sizeof buffer);
        if (!n || *n == 0) break;
      }
      ended = true;
    });
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    reader->canceller()->cancel();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ended && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(ended) << "round " << round;
    reading.join();
    // The next round's reader finds the master blocking, as this one found it.
    ASSERT_EQ(::fcntl(pty->master_fd(), F_GETFL) & O_NONBLOCK, 0) << "round " << round;
  }
  ASSERT_TRUE((*child)->kill());
}

std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A cancel stops the master from blocking only until the cancelled read has returned: the
// description is shared, so a reader after it (or the writer) would otherwise find it not
// blocking and spin on EAGAIN. Found non-blocking, it stays so, and a reader waits all the same.
TEST(Pty, ReadersInTurnAfterACancelWaitWithoutSpinning) {
  for (bool found_non_blocking : {false, true}) {
    SCOPED_TRACE(found_non_blocking ? "found non-blocking" : "found blocking");
    auto pty = Pty::open({24, 80});
    ASSERT_TRUE(pty);
    auto writer = pty->writer();
    ASSERT_TRUE(writer);
    auto child = spawn_on_pty(*pty, sh("stty -echo; read line; echo \"got:$line\"; exec sleep 30"));
    ASSERT_TRUE(child);
    const int master = pty->master_fd();
    const int found = ::fcntl(master, F_GETFL);
    ::fcntl(master, F_SETFL, found_non_blocking ? found | O_NONBLOCK : found & ~O_NONBLOCK);
    for (int turn = 0; turn < 2; ++turn) {
      auto reader = pty->reader();
      ASSERT_TRUE(reader);
      auto reading = std::async(std::launch::async, [&] {
        auto started = thread_cpu_time();
        std::string out = read_all(*reader);
        return std::make_pair(out, thread_cpu_time() - started);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // The second reader has output to read between two waits.
      if (turn == 1) {
        ASSERT_TRUE(writer->write("x\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      reader->canceller()->cancel();
      ASSERT_EQ(reading.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "turn " << turn;
      auto [out, cpu] = reading.get();
      if (turn == 1) {
        EXPECT_THAT(out, HasSubstr("got:x"));
      }
      EXPECT_LT(cpu, std::chrono::milliseconds(100)) << "turn " << turn << " spun";
      EXPECT_EQ(::fcntl(master, F_GETFL) & O_NONBLOCK, found_non_blocking ? O_NONBLOCK : 0) << "turn " << turn;
    }
    ASSERT_TRUE((*child)->kill());
  }
}

// A write into a program that reads nothing waits until a cancel comes, and then stops short.
TEST(Pty, CancelWakesABlockedWriter) {
  RawProgram program("exec sleep 30");
  ASSERT_TRUE(program.started());
  const std::string input(4 << 20, 'x');
  auto writing = std::async(std::launch::async, [&] { return program.writer->write(input); });
  EXPECT_EQ(writing.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  program.writer->canceller()->cancel();
  ASSERT_EQ(writing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto written = writing.get();
  ASSERT_TRUE(written) << written.error();
  EXPECT_LT(*written, input.size());
  EXPECT_EQ(::fcntl(program.pty->master_fd(), F_GETFL) & O_NONBLOCK, 0);
  ASSERT_TRUE(program.child->kill());
}

// A master or another terminal's slave leaking into a child would keep that terminal open
// for as long as the child lives.
TEST(Pty, ChildHoldsNothingButItsOwnSlave) {
  auto other = Pty::open({24, 80});
  auto pty = Pty::open({24, 80});
  ASSERT_TRUE(other && pty);
  auto reader = pty->reader();
  auto writer = pty->writer();
  ASSERT_TRUE(reader && writer);
  auto child = spawn_on_pty(*pty, sh("exec sleep 30"));
  ASSERT_TRUE(child);
  // The program may open files of its own while it starts (its locale, say), so the look is
  // taken again until it has settled; a leaked descriptor stays and is seen every time.
  std::string fd_folder = "/proc/" + std::to_string((*child)->pid()) + "/fd";
  std::vector<std::string> targets;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);;) {
    targets.clear();
    for (const auto& entry : std::filesystem::directory_iterator(fd_folder)) {
      std::error_code gone;
      auto target = std::filesystem::read_symlink(entry.path(), gone);
      if (!gone) targets.push_back(target.string());
    }
    bool settled = targets.size() == 3 && std::ranges::count(targets, pty->slave_path()) == 3;
    if (settled || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(targets, ::testing::Each(pty->slave_path()));
  EXPECT_EQ(targets.size(), 3u);
  ASSERT_TRUE((*child)->kill());
}

TEST(Pty, MissingWorkingFolderStartsInTheCurrentOne) {
  auto pty = Pty::open({24, 80});
  ASSERT_TRUE(pty);
  auto reader = pty->reader();
  auto spec = sh("pwd");
  spec.cwd = "/nonexistent/folder";
  auto child = spawn_on_pty(*pty, spec);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(read_all(*reader), std::filesystem::current_path().string() + "\r\n");

  auto nul = sh("pwd");
  nul.cwd = std::string("/tmp\0x", 6);
  EXPECT_EQ(spawn_on_pty(*pty, nul).error(), "nul byte found in provided data");
}

// ---- the tree kill ------------------------------------------------------------------------------

TEST(ProcessTree, KillsTheShellAndEveryJobItStarted) {
  auto pty = Pty::open({24, 80});
  ASSERT_TRUE(pty);
  auto reader = pty->reader();
  auto child = spawn_on_pty(*pty, sh("sleep 100 & sleep 100 & (trap '' HUP; sleep 100) & wait"));
  ASSERT_TRUE(child);
  std::vector<pid_t> members;
  for (int i = 0; i < 200 && members.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    members = testing::session_members((*child)->pid());
  }
  ASSERT_GE(members.size(), 3u);
  std::vector<UniqueFd> pidfds;
  for (pid_t pid : members) pidfds.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  ASSERT_TRUE(kill_process_tree((*child)->pid()));
  for (const auto& fd : pidfds) EXPECT_TRUE(testing::ended_within(fd.get(), std::chrono::seconds(5)));
  EXPECT_TRUE((*child)->wait_for(std::chrono::seconds(5)).value().has_value());
  // A tree that is already gone counts as killed.
  EXPECT_TRUE(kill_process_tree((*child)->pid()));
}

// A job that left the session with setsid is spared by the session's kill, as by a closed
// terminal window, and reached by the tree's.
TEST(ProcessTree, TheSessionKillSparesWhatLeftTheSession) {
  using Kill = tl::expected<void, TreeKillError> (*)(pid_t);
  const std::vector<std::tuple<const char*, Kill, bool>> cases = {
      // A shell without job control runs its jobs in its own group, the terminal's foreground one.
      {"session's group", [](pid_t leader) { return kill_session_group(leader, leader); }, true},
      {"tree", kill_process_tree, false},
  };
  for (const auto& [name, kill, spared] : cases) {
    SCOPED_TRACE(name);
    testing::TempDir dir;
    const std::string marker = dir.at("left.pid");
    auto pty = Pty::open({24, 80});
    ASSERT_TRUE(pty);
    auto reader = pty->reader();
    auto child = spawn_on_pty(*pty, sh("setsid sh -c 'echo $$ > " + marker + ".tmp; mv " + marker + ".tmp " + marker +
                                       "; exec sleep 100' & sleep 100 & (trap '' HUP; sleep 100) & wait"));
    ASSERT_TRUE(child);
    std::vector<pid_t> members;
    for (int i = 0; i < 500 && (members.size() < 2 || !std::filesystem::exists(marker)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      members = testing::session_members((*child)->pid());
    }
    ASSERT_GE(members.size(), 2u);
    pid_t left = 0;
    std::ifstream(marker) >> left;
    ASSERT_GT(left, 0);
    UniqueFd left_fd(static_cast<int>(::syscall(SYS_pidfd_open, left, 0)));
    std::vector<UniqueFd> pidfds;
    for (pid_t pid : members) pidfds.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    ASSERT_TRUE(kill((*child)->pid()));
    for (const auto& fd : pidfds) EXPECT_TRUE(testing::ended_within(fd.get(), std::chrono::seconds(5)));
    EXPECT_EQ(testing::ended_within(left_fd.get(), std::chrono::milliseconds(300)), !spared);
    ::syscall(SYS_pidfd_send_signal, left_fd.get(), SIGKILL, nullptr, 0);
  }
}

// Members that end by themselves empty the session, also when no one reaps them; one that
// stays holds it until the deadline.
TEST(ProcessTree, WaitingForTheSessionToEmpty) {
  const std::vector<std::tuple<std::string, bool>> cases = {
      // The member's parent (the exec'd leader) never reaps it.
      {"sleep 0.2 & exec sleep 100", true},
      {"(trap '' HUP; exec sleep 100) & exec sleep 100", false},
  };
  for (const auto& [script, empties] : cases) {
    SCOPED_TRACE(script);
    auto pty = Pty::open({24, 80});
    ASSERT_TRUE(pty);
    auto reader = pty->reader();
    auto child = spawn_on_pty(*pty, sh(script));
    ASSERT_TRUE(child);
    for (int i = 0; i < 500 && testing::session_members((*child)->pid()).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto started = std::chrono::steady_clock::now();
    auto emptied = wait_for_session_to_empty((*child)->pid(), started + std::chrono::milliseconds(1500));
    ASSERT_TRUE(emptied) << emptied.error();
    EXPECT_EQ(*emptied, empties);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(took < std::chrono::milliseconds(1000), empties);
    EXPECT_EQ(took >= std::chrono::milliseconds(1500), !empties);
    ASSERT_TRUE(kill_session_group((*child)->pid(), (*child)->pid()));
  }
}

}  // namespace
}  // namespace orbin::platform
