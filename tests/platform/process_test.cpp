/*
 * Runs small shell scripts as real child processes and checks what spawning, capturing, waiting
 * and killing report about them. Many cases build a SpawnSpec with sh and hand it to run, which
 * spawns the child and captures its output. Tests that need the live child call spawn themselves
 * and work through its handle and pipes. Refused starts are compared by their exact message.
 * Several checks read /proc, so the tests need Linux.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace orbin::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// The script is a single argument, so quoting and redirection are left to the shell. The modes
// stay at their defaults: the null device for input and a pipe for each output.
SpawnSpec sh(std::string script) {
  SpawnSpec spec;
  spec.program = "sh";
  spec.args = {"-c", std::move(script)};
  return spec;
}

// A failed spawn or capture marks the test as failed, yet the caller carries on with an empty
// Captured, so status should be checked before it is dereferenced.
Captured run(const SpawnSpec& spec, const CaptureLimits& limits = {}) {
  auto spawned = spawn(spec);
  EXPECT_TRUE(spawned) << spawned.error();
  if (!spawned) return {};
  auto captured = capture(*spawned, limits);
  EXPECT_TRUE(captured) << captured.error();
  return captured ? *captured : Captured{};
}

// The stream is a temporary, closed at the end of its statement. A script still open for writing
// could not be executed (ETXTBSY).
void write_script(const fs::path& file, const std::string& body) {
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(file, fs::perms::owner_all);
}

// A process that is gone or only a zombie no longer runs anything.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The name in parentheses may itself hold spaces or parentheses, so the search is for the last
  // one; the state letter stands two places on. In "42 (sleep) Z" the parenthesis is at 9 and the
  // Z at 11.
  auto close = line.rfind(')');
  return close != std::string::npos && line.substr(close + 2, 1) == "Z";
}

TEST(ProcessTest, ExitCodesAndSignalDeaths) {
  struct Case {
    std::string script;
    int code;
    // A death by signal shows in both fields: SIGTERM (15) gives code 143 and signal 15. An
    // ordinary exit leaves signal at 0, which tells a high exit code from a signal.
    int signal;
  } cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"exit 255", 255, 0},
      {"kill -TERM $$", 128 + SIGTERM, SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL, SIGKILL},
  };
  for (const auto& c : cases) {
    auto out = run(sh(c.script));
    ASSERT_TRUE(out.status) << c.script;
    EXPECT_EQ(out.status->code, c.code) << c.script;
    EXPECT_EQ(out.status->signal, c.signal) << c.script;
    EXPECT_FALSE(out.timed_out);
  }
}

TEST(ProcessTest, CapturesBothStreamsWithoutStalling) {
  // 4 MiB on each stream, far more than a pipe holds: reading one after the other would stall.
  auto out = run(sh("head -c 4194304 /dev/zero | tr '\\0' a; head -c 4194304 /dev/zero | tr '\\0' b >&2; exit 5"));
  EXPECT_EQ(out.out, std::string(4194304, 'a'));
  EXPECT_EQ(out.err, std::string(4194304, 'b'));
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.status->code, 5);
}

TEST(ProcessTest, EnvironmentStartsFromTheBaseAndCallerEntriesWin) {
  char* entries[] = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>("KEEP=base"),
                     const_cast<char*>("SHADOW=base"), nullptr};
  Environment base(entries);
  auto spec = sh("printf '%s|%s|%s|%s' \"$KEEP\" \"$SHADOW\" \"$shadow\" \"$NEW\"");
  // Only the address is stored, so base has to outlive the run.
  spec.base = &base;
  // Later entries replace earlier ones: SHADOW goes from base to first to caller. Names are
  // case-sensitive, so shadow is a variable of its own.
  spec.env = {{"SHADOW", "first"}, {"shadow", "lower"}, {"NEW", "x"}, {"SHADOW", "caller"}};
  EXPECT_EQ(run(spec).out, "base|caller|lower|x");

  // Without a base the program's own environment is copied.
  auto inherited = sh("printf '%s' \"$HOME\"");
  EXPECT_EQ(run(inherited).out, std::string(Environment::startup().get("HOME").value_or("")));
}

TEST(ProcessTest, ProgramLookUp) {
  TempDir dir;
  write_script(dir.path() / "orbin-probe", "echo found");
  // Folders carry execute bits too, so looking up "sub" has to fail on its type, not on a
  // permission.
  fs::create_directory(dir.path() / "sub");
  write_script(dir.path() / "sub" / "orbin-probe", "echo relative");
  std::ofstream(dir.path() / "orbin-plain") << "not executable";

  char* entries[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  Environment base(entries);
  EXPECT_EQ(resolve_program("sh", std::nullopt, base).value_or(""), "/usr/bin/sh");
  EXPECT_EQ(resolve_program("orbin-probe", dir.path().string(), base).value_or(""),
            (dir.path() / "orbin-probe").string());
  // A name with a slash is returned unchanged and unsearched, even though nothing exists there.
  EXPECT_EQ(resolve_program("./x/y", std::nullopt, base).value_or(""), "./x/y");

  struct Miss {
    std::string name;
    std::optional<std::string> child_path;
  } misses[] = {
      {"orbin-no-such-program", std::nullopt},
      {"ls -la", std::nullopt},  // a command line is not a program name
      {"", std::nullopt},
      {"orbin-plain", dir.path().string()},                        // not executable
      {"sub", dir.path().string()},                                // a folder
      {"orbin-probe", "sub:" + dir.path().string() + "/nowhere"},  // relative entries are skipped
  };
  for (const auto& m : misses) {
    auto r = resolve_program(m.name, m.child_path, base);
    ASSERT_FALSE(r) << m.name;
    EXPECT_EQ(r.error(), "program not found") << m.name;
  }

  // The child's PATH is searched first, and the start itself reports a miss the same way.
  SpawnSpec spec;
  spec.program = "orbin-probe";
  // The script runs with nothing else on its PATH, because its first line names the shell
  // absolutely and echo is built in.
  spec.env = {{"PATH", dir.path().string()}};
  EXPECT_EQ(run(spec).out, "found\n");
  spec.program = "orbin-no-such-program";
  EXPECT_EQ(spawn(spec).error(), "program not found");
  // A path skips the search, so the miss is the system's own error from the start, not "program
  // not found".
  spec.program = (dir.path() / "missing").string();
  EXPECT_EQ(spawn(spec).error(), "No such file or directory (os error 2)");
}

TEST(ProcessTest, NulBytesAreRefusedBeforeStarting) {
  // The explicit length keeps all three bytes; built from the literal alone, the string would end
  // at "a".
  const std::string nul("a\0b", 3);
  // One spec for each place a string can enter: program, argument, variable name, variable value
  // and working folder.
  std::vector<SpawnSpec> specs(5, sh("true"));
  specs[0].program = nul;
  specs[1].args.push_back(nul);
  specs[2].env = {{nul, "v"}};
  specs[3].env = {{"K", nul}};
  specs[4].cwd = nul;
  for (const auto& spec : specs) {
    auto r = spawn(spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "nul byte found in provided data");
  }
}

TEST(ProcessTest, WorkingFolder) {
  TempDir dir;
  auto spec = sh("pwd");
  spec.cwd = dir.path().string();
  EXPECT_EQ(run(spec).out, fs::canonical(dir.path()).string() + "\n");
  // A folder that cannot be entered is reported by spawn itself, not as an exit code of a started
  // child.
  spec.cwd = (dir.path() / "missing").string();
  EXPECT_EQ(spawn(spec).error(), "No such file or directory (os error 2)");
}

TEST(ProcessTest, StandardInputModes) {
  // The null device ends a read at once.
  auto null_in = run(sh("cat; echo done"));
  EXPECT_EQ(null_in.out, "done\n");

  auto spec = sh("tr a-z A-Z");
  spec.stdin_mode = Stdio::Pipe;
  auto spawned = spawn(spec);
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(write_all(spawned->stdin_pipe.get(), "hello"));
  // tr reads until its input ends, so the write end must be closed before the capture or the child
  // keeps waiting for more.
  spawned->stdin_pipe.reset();
  auto out = capture(*spawned);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "HELLO");

  auto quiet = sh("echo out; echo err >&2");
  quiet.stdout_mode = Stdio::Null;
  quiet.stderr_mode = Stdio::Null;
  auto silent = spawn(quiet);
  ASSERT_TRUE(silent);
  EXPECT_FALSE(silent->stdout_pipe);
  EXPECT_FALSE(silent->stderr_pipe);
  EXPECT_EQ(silent->child->wait()->code, 0);
}

TEST(ProcessTest, ChildLeadsANewSessionAndGetsDefaultSignals) {
  // An ignored signal stays ignored across exec, unlike a handled one, so the child has SIGPIPE at
  // its default only if spawn resets it.
  signal(SIGPIPE, SIG_IGN);
  auto spawned = spawn(sh("exec sleep 30"));
  ASSERT_TRUE(spawned);
  pid_t pid = spawned->child->pid();
  EXPECT_EQ(getsid(pid), pid);
  EXPECT_EQ(getpgid(pid), pid);
  // Give the shell time to exec, then read the ignored-signal mask of the running program.
  std::this_thread::sleep_for(100ms);
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // Starts with every bit set, so a status file without a SigIgn line fails the check below.
  unsigned long long ignored = ~0ull;
  while (std::getline(status, line))
    if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
  // Signal n is bit n - 1 of the mask: SIGPIPE is 13, hence bit 12.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
  ASSERT_TRUE(spawned->child->kill());
  EXPECT_EQ(spawned->child->wait()->signal, SIGKILL);
}

TEST(ProcessTest, InheritedDescriptorsStayOutOfTheChild) {
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 3);
  // $$ is the spawned shell, so the test looks in the child's own table for the number the parent
  // still holds open.
  auto out = run(sh("test -e /proc/$$/fd/" + std::to_string(leaked) + " && echo open || echo closed"));
  close(leaked);
  EXPECT_EQ(out.out, "closed\n");
}

TEST(ProcessTest, KillReachesTheWholeTree) {
  auto spawned = spawn(sh("sleep 30 & echo $!; wait"));
  ASSERT_TRUE(spawned);
  // Read only up to the newline: the background sleep holds the pipe as well, so waiting for its
  // end would take the full 30 seconds.
  std::string line;
  char c;
  while (read(spawned->stdout_pipe.get(), &c, 1) == 1 && c != '\n') line += c;
  pid_t grandchild = std::stoi(line);
  ASSERT_FALSE(gone(grandchild));
  ASSERT_TRUE(spawned->child->kill());
  EXPECT_EQ(spawned->child->wait()->code, 128 + SIGKILL);
  // The grandchild is not this process's child and cannot be waited for, so it is polled for up to
  // 200 x 10 ms, or 2 seconds.
  for (int i = 0; i < 200 && !gone(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(grandchild));
  // Killing what has already ended succeeds.
  EXPECT_TRUE(spawned->child->kill());
}

TEST(ProcessTest, StatusQueriesNeverReapSoSeveralWaitersAgree) {
  auto spawned = spawn(sh("sleep 0.3; exit 9"));
  ASSERT_TRUE(spawned);
  auto& child = *spawned->child;
  // The outer result tells whether the query worked, the inner one whether the child has ended.
  auto early = child.try_status();
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  auto short_wait = child.wait_for(20ms);
  ASSERT_TRUE(short_wait);
  EXPECT_FALSE(*short_wait);

  int codes[3] = {-1, -1, -1};
  // Three waiters overlap on one child. If one of them reaped it, the others would have no process
  // left to ask about.
  std::thread a([&] { codes[0] = child.wait()->code; });
  std::thread b([&] { codes[1] = child.wait()->code; });
  auto waited = child.wait_for(10s);
  a.join();
  b.join();
  ASSERT_TRUE(waited && *waited);
  codes[2] = (*waited)->code;
  EXPECT_EQ(codes[0], 9);
  EXPECT_EQ(codes[1], 9);
  EXPECT_EQ(codes[2], 9);
  EXPECT_EQ((*child.try_status())->code, 9);
}

TEST(ProcessTest, DroppedHandleOfARunningChildIsReapedLater) {
  pid_t pid;
  {
    auto spawned = spawn(sh("sleep 0.2"));
    ASSERT_TRUE(spawned);
    pid = spawned->child->pid();
  }
  // A zombie keeps its /proc entry, so only reaping makes the folder vanish; gone() would accept
  // the zombie and prove less.
  for (int i = 0; i < 300 && fs::exists("/proc/" + std::to_string(pid)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

TEST(ProcessTest, TimeLimitKillsTheProgram) {
  auto begin = std::chrono::steady_clock::now();
  auto out = run(sh("echo started; sleep 10"), {.timeout = 100ms, .drain_after_exit = 2000ms});
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_TRUE(out.timed_out);
  // A run cut off by the limit has no exit status, but what it printed before is kept.
  EXPECT_FALSE(out.status);
  EXPECT_EQ(out.out, "started\n");
  EXPECT_LT(took, 3s);

  // A program that ends in time is not a time-out, and a huge limit does not overflow.
  auto quick = run(sh("exit 2"), {.timeout = std::chrono::milliseconds::max(), .drain_after_exit = 2000ms});
  EXPECT_FALSE(quick.timed_out);
  EXPECT_EQ(quick.status->code, 2);

  // With no time at all the running program is ended at once.
  auto none = run(sh("sleep 10"), {.timeout = 0ms, .drain_after_exit = 2000ms});
  EXPECT_TRUE(none.timed_out);
}

TEST(ProcessTest, ClosedOutputDoesNotEndTheWaitEarly) {
  // Both pipes reach their end some 0.3 seconds before the exit, so the capture has to go on
  // waiting for the process itself.
  auto out = run(sh("exec >&- 2>&-; sleep 0.3; exit 4"), {.timeout = 10s, .drain_after_exit = 2000ms});
  EXPECT_FALSE(out.timed_out);
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.status->code, 4);
}

TEST(ProcessTest, GrandchildHoldingThePipesIsCutOffAfterTheGrace) {
  auto spawned = spawn(sh("sleep 30 & echo hi"));
  ASSERT_TRUE(spawned);
  auto begin = std::chrono::steady_clock::now();
  // The shell exits at once but sleep keeps the pipes open. The 200 ms grace ends the reading
  // here, long before the 30 second limit.
  auto out = capture(*spawned, {.timeout = 30s, .drain_after_exit = 200ms});
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "hi\n");
  EXPECT_EQ(out->status->code, 0);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(spawned->child->kill());  // the sleeping grandchild is still in the group
}

TEST(ProcessTest, ControllingTerminal) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  char name[128];
  ASSERT_EQ(ptsname_r(master, name, sizeof name), 0);
  // Opening /dev/tty fails without a controlling terminal, so has-tty proves there is one; tty
  // then names the terminal on standard input.
  auto spec = sh("exec 3</dev/tty && echo has-tty; tty");
  spec.controlling_terminal = name;
  auto spawned = spawn(spec);
  ASSERT_TRUE(spawned) << spawned.error();
  std::string output;
  char buf[256];
  // Once the child's side is fully closed, Linux fails the read on the master with EIO, and that
  // ends the loop.
  ssize_t n;
  while ((n = read(master, buf, sizeof buf)) > 0) output.append(buf, static_cast<std::size_t>(n));
  close(master);
  // The terminal's output processing turns each newline into a carriage return and newline.
  EXPECT_EQ(output, "has-tty\r\n" + std::string(name) + "\r\n");
  EXPECT_EQ(spawned->child->wait()->code, 0);
}

}  // namespace
}  // namespace orbin::platform
