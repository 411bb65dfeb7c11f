/*
 * Runs the task commands through a command harness against real child processes and checks both
 * the replies and the events that follow. A typical test spawns a task, takes its id from the
 * reply, waits for the exit event with that id, then reads output and exit code from the collected
 * events. Output comes in pieces on two streams, so checks go through the joined text. Each test
 * has a fixture of its own with a new process store, which is why literal ids such as 1 can be
 * expected.
 */
#include "commands/tasks.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "sessions/tasks.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

namespace orbin {
namespace {

using namespace std::chrono_literals;
using testing::CommandHarness;
using Events = CommandHarness::Events;

class TasksTest : public ::testing::Test {
 protected:
  TasksTest() { harness.manage(std::make_shared<sessions::TaskProcessStore>()); }

  // Yields 0 after recording a failure, so the test runs on; ids start at 1, so 0 matches no task.
  std::uint32_t spawn(Json args) {
    auto answer = harness.call("task_spawn", std::move(args));
    EXPECT_TRUE(answer.ok) << answer.text;
    return answer.ok ? Json::parse(answer.text).get<std::uint32_t>() : 0;
  }
  Events wait_exit(std::uint32_t id, std::chrono::milliseconds timeout = 10s) {
    return harness.wait_for_event("task-exit", "task_id", id, timeout);
  }
  // The string stands for "no exit seen". It can't be null, because a null code is a real outcome:
  // it is what a killed task reports.
  static Json exit_code(const Events& events, std::uint32_t id) {
    for (const auto& e : events)
      if (e.name == "task-exit" && e.payload["task_id"] == id) return e.payload["exit_code"];
    return "no task-exit";
  }
  // Appends pieces in arrival order. Where one piece ends and the next begins is up to the reads,
  // so tests compare the whole.
  static std::string joined(const Events& events, std::uint32_t id, const std::string& stream) {
    std::string out;
    for (const auto& e : events)
      if (e.name == "task-output" && e.payload["task_id"] == id && e.payload["stream"] == stream)
        out += e.payload["data"].get<std::string>();
    return out;
  }

  CommandHarness harness;
  testing::TempDir dir;
};

TEST_F(TasksTest, OutputOfBothStreamsThenTheExitCode) {
  auto id = spawn({{"command", "printf out; printf err >&2; exit 7"}});
  EXPECT_EQ(id, 1u);
  auto events = wait_exit(id);
  EXPECT_EQ(exit_code(events, id), 7);
  // The exit event alone doesn't show that stderr has been delivered in full, so the test waits
  // for that text separately.
  events = harness.wait_for([&](const Events& e) { return joined(e, id, "stderr") == "err"; });
  EXPECT_EQ(joined(events, id, "stdout"), "out");
  EXPECT_EQ(joined(events, id, "stderr"), "err");
  auto first_out =
      std::find_if(events.begin(), events.end(), [](const auto& e) { return e.payload["stream"] == "stdout"; });
  ASSERT_NE(first_out, events.end());
  // Comparing the whole payload also fails on an extra field, which checks by key would let
  // through.
  EXPECT_EQ(first_out->payload, Json({{"task_id", id}, {"data", "out"}, {"stream", "stdout"}}));

  // Ended tasks stay listed until killed; a second kill finds nothing.
  EXPECT_EQ(harness.call("task_list", Json::object()).text, "[1]");
  EXPECT_EQ(harness.call("task_kill", {{"taskId", id}}).text, "null");
  auto again = harness.call("task_kill", {{"taskId", id}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.text, "Task 1 not found");
  EXPECT_EQ(harness.call("task_list", Json::object()).text, "[]");
}

TEST_F(TasksTest, ExitCodesIncludingSignalDeaths) {
  // `$$` is the shell's own pid, so the spawned process itself dies of the signal. The code is
  // then 128 plus the signal number: 15 gives 143, 9 gives 137.
  struct Case {
    std::string command;
    int code;
  } cases[] = {{"exit 0", 0}, {"exit 255", 255}, {"kill -TERM $$", 128 + SIGTERM}, {"kill -KILL $$", 128 + SIGKILL}};
  for (const auto& c : cases) {
    // A null `shell` acts like an absent one: `exit 0` can run only through a shell.
    auto id = spawn({{"command", c.command}, {"shell", nullptr}});
    EXPECT_EQ(exit_code(wait_exit(id), id), c.code) << c.command;
  }
}

TEST_F(TasksTest, ShellFormQuotesArgumentsForSh) {
  // printf repeats its format for each argument, so every pair of brackets marks one word as the
  // program received it.
  auto id = spawn({{"command", "printf '[%s]'"},
                   {"args", {"a b", "a\"b", "", "$(touch M)", "it's", "`touch M`", "plain-1.0/x=y"}},
                   {"cwd", dir.str()}});
  auto events = wait_exit(id);
  // The empty argument vanishes in the joined line; everything else stays one word, unexpanded.
  EXPECT_EQ(joined(events, id, "stdout"), "[a b][a\"b][$(touch M)][it's][`touch M`][plain-1.0/x=y]");
  // Had either substitution run, `touch` would have left M in this working folder.
  EXPECT_FALSE(std::filesystem::exists(dir.at("M")));
  EXPECT_EQ(sessions::task_command_line("ls -la", {}), "ls -la");
  // A quote inside single quotes is written by closing them, adding an escaped quote and opening
  // them again. The empty argument leaves two spaces in a row, and `ok` needs no quoting.
  EXPECT_EQ(sessions::task_command_line("echo", {"it's", "", "ok"}), "echo 'it'\\''s'  ok");
}

TEST_F(TasksTest, DirectFormStartsTheProgramItself) {
  // With no shell between, the empty argument survives as `[]` and `$HOME` stays literal.
  auto id = spawn({{"command", "printf"}, {"args", {"[%s]", "a b", "", "$HOME"}}, {"shell", false}});
  EXPECT_EQ(joined(wait_exit(id), id, "stdout"), "[a b][][$HOME]");

  // A command line is not a program name, and a failed start takes no id.
  auto failed = harness.call("task_spawn", {{"command", "printf x"}, {"shell", false}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "Failed to spawn task 'printf x': program not found");
  // The explicit length 3 keeps the NUL in the string; built from the literal alone it would end
  // after `a`.
  auto nul = harness.call("task_spawn",
                          {{"command", "echo"}, {"args", Json::array({std::string("a\0b", 3)})}, {"shell", false}});
  EXPECT_EQ(nul.text, "Failed to spawn task 'echo': nul byte found in provided data");
  EXPECT_EQ(spawn({{"command", "true"}}), id + 1);
}

TEST_F(TasksTest, WorkingFolderAndEnvironment) {
  dir.write("file", "x");
  struct Case {
    Json cwd;
    // A missing folder, a plain file and an empty path don't fail the spawn; the task then starts
    // in the test process's own folder.
    std::string expected;
  } cases[] = {
      {dir.str(), std::filesystem::canonical(dir.path()).string()},
      {dir.at("missing"), std::filesystem::current_path().string()},
      {dir.at("file"), std::filesystem::current_path().string()},
      {"", std::filesystem::current_path().string()},
  };
  for (const auto& c : cases) {
    auto id = spawn({{"command", "pwd; printf '%s' \"$ORBIN_TASK_VAR\""},
                     {"cwd", c.cwd},
                     {"env", {{"ORBIN_TASK_VAR", "set by caller"}}}});
    EXPECT_EQ(joined(wait_exit(id), id, "stdout"), c.expected + "\nset by caller") << c.cwd;
  }
}

TEST_F(TasksTest, LargeBurstsArriveInBoundedPiecesThatJoinBack) {
  auto id = spawn({{"command", "head -c 100000 /dev/zero | tr '\\0' a; head -c 100000 /dev/zero | tr '\\0' b >&2"}});
  auto events = wait_exit(id);
  // Waits on the size, since the stderr burst may still be arriving when the exit is reported.
  events = harness.wait_for([&](const Events& e) { return joined(e, id, "stderr").size() == 100000; });
  EXPECT_EQ(joined(events, id, "stdout"), std::string(100000, 'a'));
  EXPECT_EQ(joined(events, id, "stderr"), std::string(100000, 'b'));
  for (const auto& e : events) {
    if (e.name != "task-output") continue;
    // With these bounds 100000 bytes need at least 13 pieces on stdout and 25 on stderr.
    EXPECT_LE(e.payload["data"].get<std::string>().size(), e.payload["stream"] == "stdout" ? 8192u : 4096u);
  }
}

TEST_F(TasksTest, MultiByteTextSplitAcrossReadsArrivesIntact) {
  // Each printf is its own write, so the euro sign is cut between two reads.
  auto id = spawn({{"command", "printf 'a\\342\\202'; sleep 0.1; printf '\\254b'"}});
  // The octal bytes are E2 82 AC. The literal is in two parts because a `b` right after `\xAC`
  // would be read as another hex digit.
  EXPECT_EQ(joined(wait_exit(id), id, "stdout"),
            "a\xE2\x82\xAC"
            "b");
}

TEST_F(TasksTest, ClosedOutputKeepsTheTaskRunningAndCommandsAnswering) {
  // It runs on long after the checks below, however slow the machine.
  auto id = spawn({{"command", "exec >&-; sleep 2; exit 4"}});
  // Leaves time for the end of stdout to be noticed, so the checks below run while the task lives
  // on without it.
  std::this_thread::sleep_for(100ms);
  auto other = spawn({{"command", "true"}});
  EXPECT_TRUE(harness.call("task_list", Json::object()).ok);
  EXPECT_EQ(exit_code(harness.events().events(), id), "no task-exit");
  EXPECT_EQ(exit_code(wait_exit(id), id), 4);
  wait_exit(other);
}

TEST_F(TasksTest, KillEndsTheWholeTreeAndReportsNoCode) {
  auto id = spawn({{"command", "sleep 30 & echo $!; sleep 30"}});
  // Waiting for the newline makes sure the whole pid has arrived, not just its first digits.
  auto events =
      harness.wait_for([&](const Events& e) { return joined(e, id, "stdout").find('\n') != std::string::npos; });
  pid_t grandchild = std::stoi(joined(events, id, "stdout"));
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(harness.call("task_kill", {{"taskId", id}}).text, "null");
  events = wait_exit(id);
  // Both sleeps last 30 seconds, so an exit within 5 must come from the kill.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_EQ(exit_code(events, id), nullptr);
  auto alive = [&] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string line;
    // The process name stands in parentheses and may itself contain one, so the search is for the
    // last. Two characters on is the state letter; `Z`, a dead process not yet reaped, counts as
    // gone.
    return std::getline(stat, line) && line.substr(line.rfind(')') + 2, 1) != "Z";
  };
  // Allows up to two seconds, as the exit event concerns the shell and not its child.
  for (int i = 0; i < 200 && alive(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive());
}

TEST_F(TasksTest, ArgumentErrors) {
  auto missing = harness.call("task_spawn", Json::object());
  EXPECT_EQ(missing.text,
            "invalid args `command` for command `task_spawn`: command task_spawn missing required key command");
  auto bad_id = harness.call("task_kill", {{"taskId", -1}});
  EXPECT_FALSE(bad_id.ok);
  EXPECT_NE(bad_id.text.find("invalid args `taskId` for command `task_kill`"), std::string::npos);
}

}  // namespace
}  // namespace orbin
