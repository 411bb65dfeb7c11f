#include "platform/concurrent_text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace orbin::platform {
namespace {

// Threads write their ranges, given out in turn, while the room grows under them from a few
// bytes (or from a large reservation, which does not grow): the text is every range in place,
// after the text taken over, and nothing past the length asked for.
TEST(ConcurrentText, RangesWrittenFromManyThreadsLandInPlace) {
  for (std::size_t reserved : {std::size_t{0}, std::size_t{1} << 22}) {
    std::string start = "[";
    start.reserve(reserved);
    ConcurrentText text(std::move(start), std::numeric_limits<std::size_t>::max());
    constexpr int kThreads = 8, kRangesEach = 400;
    // Range i is "<i>," padded with its digit to a length that varies from range to range.
    auto piece = [](int i) { return std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), 'a' + i % 26); };
    std::vector<std::size_t> offsets(kThreads * kRangesEach + 1, 1);
    for (int i = 0; i < kThreads * kRangesEach; ++i) offsets[i + 1] = offsets[i] + piece(i).size() + 1;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Each thread writes every kThreads-th range, the last ones first, so that ranges far
        // past the room come before the ones below them.
        for (int k = kRangesEach - 1; k >= 0; --k) {
          int i = k * kThreads + t;
          std::string p = piece(i);
          EXPECT_TRUE(text.write(offsets[i], {p, ","}));
        }
      });
    for (auto& thread : threads) thread.join();
    std::string expected = "[";
    for (int i = 0; i < kThreads * kRangesEach; ++i) expected += piece(i) + ",";
    EXPECT_EQ(text.take(offsets.back()), expected) << "reserved " << reserved;
  }
}

TEST(ConcurrentText, TakesTheLengthAskedFor) {
  ConcurrentText text(std::string("head"), 100);
  EXPECT_TRUE(text.write(4, {"-tail", "", "!"}));
  EXPECT_EQ(text.take(10), "head-tail!");

  ConcurrentText untouched(std::string("only"), 4);
  EXPECT_EQ(untouched.take(4), "only");
}

// A range the room cannot grow to hold is refused with nothing written, and the text is as it
// was: past the bound given, or past what the system can give (a petabyte).
TEST(ConcurrentText, ARefusedGrowthLeavesTheTextAsItWas) {
  struct Case {
    const char* label;
    std::size_t most_bytes, at;
  };
  const std::vector<Case> cases {
    {"past the bound", 1 << 20, (1 << 20) - 3},
#if !defined(__SANITIZE_ADDRESS__)  // whose allocator ends the process on a size it cannot serve
        {"past the system's memory", std::numeric_limits<std::size_t>::max(), std::size_t{1} << 50},
#endif
  };
  for (const auto& c : cases) {
    std::string start = "[head";
    start.reserve(64);
    ConcurrentText text(std::move(start), c.most_bytes);
    EXPECT_TRUE(text.write(5, {",a"})) << c.label;
    EXPECT_FALSE(text.write(c.at, {"four"})) << c.label;
    // The room is still there for the ranges that fit.
    EXPECT_TRUE(text.write(7, {",b"})) << c.label;
    EXPECT_EQ(text.take(9), "[head,a,b") << c.label;
  }
}

}  // namespace
}  // namespace orbin::platform
