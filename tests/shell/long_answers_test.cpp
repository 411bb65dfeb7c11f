// When a long answer's parts stop being served: once each has been, in any order, or once
// nobody has fetched one for the idle time.
#include "shell/long_answers.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orbin::shell {
namespace {

using Clock = LongAnswers::Clock;
using std::chrono::seconds;

// Three parts: two whole ones and a short last one.
std::shared_ptr<const std::string> three_parts() {
  std::string text(2 * kLongAnswerPartBytes + 10, 'a');
  text.back() = 'z';
  return std::make_shared<const std::string>(std::move(text));
}

TEST(LongAnswers, GoOnceEveryPartIsServedInAnyOrder) {
  const Clock::time_point t0{};
  const std::vector<std::vector<std::size_t>> orders = {{0, 1, 2}, {2, 1, 0}, {2, 0, 0, 1}, {1, 1, 2, 0}};
  for (const auto& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    LongAnswers answers;
    auto text = three_parts();
    answers.keep("k", text, t0);
    for (std::size_t i = 0; i < order.size(); ++i) {
      auto part = answers.serve("k", order[i], t0);
      ASSERT_TRUE(part) << "part " << order[i] << " at step " << i;
      EXPECT_EQ(part->begin, order[i] * kLongAnswerPartBytes);
      EXPECT_EQ(part->size(), order[i] == 2 ? 10u : kLongAnswerPartBytes);
      EXPECT_EQ(part->data(), text->data() + part->begin);
      // Not before the last part still missing has been served.
      EXPECT_EQ(answers.empty(), i + 1 == order.size());
    }
    EXPECT_FALSE(answers.serve("k", 0, t0));
  }
}

TEST(LongAnswers, RefuseUnknownKeysAndParts) {
  LongAnswers answers;
  answers.keep("k", three_parts(), Clock::time_point{});
  EXPECT_FALSE(answers.serve("other", 0, Clock::time_point{}));
  EXPECT_FALSE(answers.serve("k", 3, Clock::time_point{}));
  EXPECT_FALSE(answers.serve("", 0, Clock::time_point{}));
  EXPECT_FALSE(answers.empty());
}

// Idle is counted from the last fetch, or from the answer's making when none came.
TEST(LongAnswers, ThoseNobodyFetchesGoAfterTheIdleTime) {
  const Clock::time_point t0{};
  LongAnswers answers;
  answers.keep("fetched", three_parts(), t0);
  answers.keep("never", three_parts(), t0);
  ASSERT_TRUE(answers.serve("fetched", 0, t0 + seconds(50)));
  EXPECT_TRUE(answers.drop_idle(t0 + kLongAnswerIdle - seconds(1)));
  EXPECT_TRUE(answers.serve("never", 2, t0 + kLongAnswerIdle - seconds(1)));  // not gone yet
  EXPECT_TRUE(answers.drop_idle(t0 + seconds(50) + kLongAnswerIdle - seconds(1)));
  EXPECT_TRUE(answers.serve("fetched", 1, t0 + seconds(50) + kLongAnswerIdle - seconds(1)));
  // "never" was last fetched at 59 s and "fetched" at 109 s.
  EXPECT_TRUE(answers.drop_idle(t0 + seconds(59) + kLongAnswerIdle));
  EXPECT_FALSE(answers.serve("never", 0, t0 + seconds(120)));
  EXPECT_TRUE(answers.serve("fetched", 2, t0 + seconds(120)));
  EXPECT_TRUE(answers.empty());
  EXPECT_FALSE(answers.drop_idle(t0 + seconds(1000)));
}

}  // namespace
}  // namespace orbin::shell
