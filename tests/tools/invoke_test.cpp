#include "support/invoke.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace orbin {
namespace {

using testing::run_invoke;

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

}  // namespace
}  // namespace orbin
