/*
 * Runs short shell scripts through the exec command and compares the complete answer: both output
 * streams, exit code and time-out flag. The exec helper turns a refused call into an object with
 * an "err" key, so successes and failures are compared the same way. Several tests also bound the
 * elapsed time, since a wrong wait on the child or its pipes would show up as a delay.
 */
#include "commands/exec.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "support/harness.hpp"

namespace orbin {
namespace {

using namespace std::chrono_literals;
using testing::CommandHarness;

class ExecTest : public ::testing::Test {
 protected:
  Json exec(Json args) {
    auto answer = harness.call("exec", std::move(args));
    if (!answer.ok) return Json{{"err", answer.text}};
    return Json::parse(answer.text);
  }
  static Json sh(const std::string& script) { return Json{{"command", "sh"}, {"args", {"-c", script}}}; }

  CommandHarness harness;
};

Json result(const std::string& out, const std::string& err, Json code, bool timed_out) {
  // `code` is Json so that it can also be null, the answer when the time limit ended the run.
  return Json{{"stdout", out}, {"stderr", err}, {"exit_code", std::move(code)}, {"timed_out", timed_out}};
}

TEST_F(ExecTest, AnswersTheWholeOutputAndTheExitCode) {
  EXPECT_EQ(exec(sh("printf out; printf err >&2; exit 3")), result("out", "err", 3, false));
  // The shell kills itself; death by a signal is answered as 128 plus its number, 143 for SIGTERM.
  EXPECT_EQ(exec(sh("kill -TERM $$")), result("", "", 128 + SIGTERM, false));
  EXPECT_EQ(exec({{"command", "true"}, {"args", Json::array()}}), result("", "", 0, false));
  // Output that is not UTF-8 is answered empty; the other stream is kept.
  EXPECT_EQ(exec(sh("printf '\\377'; printf 'fine' >&2")), result("", "fine", 0, false));
  auto env = sh("printf '%s' \"$ORBIN_EXEC_VAR\"");
  env["env"] = {{"ORBIN_EXEC_VAR", "from caller"}};
  env["cwd"] = "/";
  EXPECT_EQ(exec(env), result("from caller", "", 0, false));
}

TEST_F(ExecTest, LargeOutputOnBothStreamsCompletes) {
  // 4 MiB per stream is far more than a pipe holds. The child would block forever if its output
  // were read only after it exits, or one stream not until the other ended.
  auto answer = exec(sh("head -c 4194304 /dev/zero | tr '\\0' a; head -c 4194304 /dev/zero | tr '\\0' b >&2"));
  EXPECT_EQ(answer["stdout"], std::string(4194304, 'a'));
  EXPECT_EQ(answer["stderr"], std::string(4194304, 'b'));
}

TEST_F(ExecTest, TimeLimit) {
  auto slow = sh("printf started; sleep 10");
  slow["timeoutMs"] = 100;
  auto begin = std::chrono::steady_clock::now();
  // What was written before the limit is kept, and the exit code is null.
  EXPECT_EQ(exec(slow), result("started", "", nullptr, true));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);

  slow["timeoutMs"] = 0;
  // Zero means an immediate limit, not none. Only the flag is compared, because the script may or
  // may not have printed by then.
  EXPECT_EQ(exec(slow)["timed_out"], true);

  auto quick = sh("exit 2");
  quick["timeoutMs"] = 18446744073709551615ull;  // far beyond the clock: no practical limit, no overflow
  EXPECT_EQ(exec(quick), result("", "", 2, false));
  // An explicit null counts as no limit.
  quick["timeoutMs"] = nullptr;
  EXPECT_EQ(exec(quick), result("", "", 2, false));
}

TEST_F(ExecTest, ProcessesLeftHoldingThePipesDoNotHangTheAnswer) {
  auto begin = std::chrono::steady_clock::now();
  // The background sleep inherits both pipes and keeps them open for 30 seconds, so waiting for
  // end of file would break the 10-second bound.
  EXPECT_EQ(exec(sh("sleep 30 & printf done")), result("done", "", 0, false));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
}

TEST_F(ExecTest, StartFailures) {
  EXPECT_EQ(exec({{"command", "orbin-no-such-program"}, {"args", Json::array()}}),
            Json({{"err", "Failed to spawn 'orbin-no-such-program': program not found"}}));
  auto missing_cwd = sh("true");
  missing_cwd["cwd"] = "/no/such/folder";
  // The message names the program although it is the working folder that is missing; the system
  // error tells the two cases apart.
  EXPECT_EQ(exec(missing_cwd), Json({{"err", "Failed to spawn 'sh': No such file or directory (os error 2)"}}));
  // `args` is required even when there are none to pass; the earlier calls send an empty array.
  EXPECT_EQ(exec({{"command", "true"}}),
            Json({{"err", "invalid args `args` for command `exec`: command exec missing required key args"}}));
}

}  // namespace
}  // namespace orbin
