/*
 * Calls run_invoke with arguments, standard input and environment settings, and checks the exit
 * status and the printed lines. In the cases here 0 is a finished run, 1 a single command that
 * answered with an error, and 2 bad arguments, a bad script or an event that did not come in time.
 */
#include "support/invoke.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

namespace orbin {
namespace {

using testing::run_invoke;

// Parses each line as JSON. A last line without its newline counts too; a blank one would reach
// Json::parse and throw.
std::vector<Json> lines(const std::string& out) {
  std::vector<Json> result;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    result.push_back(Json::parse(out.substr(start, end - start)));
    start = end + 1;
  }
  return result;
}

TEST(OrbinInvoke, OneCommandPrintsOneAnswerLine) {
  auto out = run_invoke({"Read_File", "{}"});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.out, "{\"err\":\"Command Read_File not found\"}\n");
  EXPECT_EQ(run_invoke({"x", "{not json"}).status, 2);
  EXPECT_EQ(run_invoke({}).status, 2);
}

TEST(OrbinInvoke, ScriptsRunToTheirEnd) {
  // Four lines of input give two answers: the blank line is skipped, the sleep prints nothing, and
  // args may be left out. Failed commands neither end the script nor change its status 0.
  auto out =
      run_invoke({"--script", "-"}, "{\"cmd\":\"nope\",\"args\":{}}\n\n{\"sleep_ms\":10}\n{\"cmd\":\"nope2\"}\n");
  EXPECT_EQ(out.status, 0) << out.err;
  auto l = lines(out.out);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0]["err"], "Command nope not found");
  EXPECT_EQ(l[1]["err"], "Command nope2 not found");
}

TEST(OrbinInvoke, MalformedScriptsAndMissedEventsExitWithTwo) {
  EXPECT_EQ(run_invoke({"--script", "-"}, "[1]\n").status, 2);
  EXPECT_EQ(run_invoke({"--script", "-"}, "{\"what\":1}\n").status, 2);
  EXPECT_EQ(run_invoke({"--script", "-"}, "not json\n").status, 2);
  auto waited = run_invoke({"--script", "-"}, "{\"wait_event\":\"never\",\"timeout_ms\":50}\n");
  EXPECT_EQ(waited.status, 2);
  EXPECT_NE(waited.err.find("never"), std::string::npos);
  EXPECT_EQ(run_invoke({"--script", "/nonexistent/script"}).status, 2);
}

TEST(OrbinInvoke, AnswersArePrintedAsTheCommandWroteThem) {
  testing::TempDir dir;
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "say \"hi\"\t\xC3\xA9 " + std::to_string(i) + " hi\r\n";
  dir.write("a.txt", text);
  Json args{{"root", dir.str()}, {"query", "hi"}, {"options", {{"max_results", 100000}}}};
  testing::CommandHarness harness;
  auto answer = harness.call("search_text", args);
  ASSERT_TRUE(answer.ok);
  auto out = run_invoke({"search_text", args.dump()});
  EXPECT_EQ(out.status, 0);
  // Compared byte for byte with the harness's answer, so a change in escapes or spacing would
  // show. EXPECT_TRUE with the first 200 characters keeps a failure from printing the whole text.
  EXPECT_TRUE(out.out == "{\"ok\":" + answer.text + "}\n") << out.out.substr(0, 200);
}

// term_spawn announces the session with "term-started" before it answers.
TEST(OrbinInvoke, AWaitStepIsMetByAnEventPrintedSinceThePreviousWaitStep) {
  testing::TempDir data;
  auto script = [&](std::vector<Json> steps) {
    std::string text;
    for (const auto& step : steps) text += step.dump() + "\n";
    return run_invoke({"--script", "-"}, text, {"XDG_DATA_HOME=" + data.str()});
  };
  const Json spawn{{"cmd", "term_spawn"}, {"args", {{"shell", "dash"}, {"cwd", data.str()}}}};
  // 1 is the handle the spawn step answers with, as lines[1] shows below.
  const Json kill{{"cmd", "term_kill"}, {"args", {{"handle", 1}}}};
  auto wait = [](int timeout_ms) { return Json{{"wait_event", "term-started"}, {"timeout_ms", timeout_ms}}; };
  auto met = script({spawn, wait(5000), kill});
  EXPECT_EQ(met.status, 0) << met.err;
  auto lines = testing::json_lines(met.out);
  // The event, the answer to the spawn and the answer to the kill; a wait that is met prints
  // nothing.
  ASSERT_EQ(lines.size(), 3u) << met.out;
  EXPECT_EQ(lines[0]["event"], "term-started");
  EXPECT_EQ(lines[1], Json({{"ok", 1}}));
  // The event printed before the previous wait step does not meet the next one.
  auto missed = script({spawn, wait(5000), wait(100), kill});
  EXPECT_EQ(missed.status, 2);
  EXPECT_NE(missed.err.find("line 3: no term-started event in time"), std::string::npos) << missed.err;
}

}  // namespace
}  // namespace orbin
