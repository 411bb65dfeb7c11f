#include "terminal/pty_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/memory.hpp"
#include "support/temp_dir.hpp"

namespace orbin::terminal {
namespace {

using namespace std::chrono_literals;

platform::SpawnSpec sh(std::string script) {
  platform::SpawnSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  return spec;
}

// Records what reaches it. Long pieces make it slow for a moment, so output piles up in the pty
// while it works and the next read takes more.
class RecordingSink : public PtyOutputSink {
 public:
  bool output(std::string text) override {
    if (text.size() > 1000) std::this_thread::sleep_for(200us);
    std::lock_guard lock(mutex_);
    pieces_.push_back(std::move(text));
    return true;
  }
  AfterError read_failed(const std::string&) override { return AfterError::End; }
  void ended() override {
    std::lock_guard lock(mutex_);
    ++ends_;
    changed_.notify_all();
  }

  bool wait_for_end() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return ends_ > 0; });
  }
  std::vector<std::string> pieces() {
    std::lock_guard lock(mutex_);
    return pieces_;
  }
  int ends() {
    std::lock_guard lock(mutex_);
    return ends_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> pieces_;
  int ends_ = 0;
};

// Bursts of long reads with short ones between them reach the sink in the order of the output,
// none empty or longer than a read, and the end comes once, after the last.
TEST(PtySession, LongAndShortReadsReachTheSinkInOrder) {
  auto session = PtySession::start(
      {24, 80}, sh("stty raw -echo; for round in 1 2 3; do head -c 200000 /dev/zero | tr '\\0' $round; "
                   "for i in 1 2 3 4 5 6 7 8 9 10; do printf \"<$round.$i>\"; sleep 0.005; done; done"));
  ASSERT_TRUE(session) << session.error();
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE((*session)->read_into(sink));
  ASSERT_TRUE(sink->wait_for_end());

  std::string expected;
  for (int round = 1; round <= 3; ++round) {
    expected += std::string(200000, static_cast<char>('0' + round));
    for (int i = 1; i <= 10; ++i) expected += "<" + std::to_string(round) + "." + std::to_string(i) + ">";
  }
  std::string out;
  for (const auto& piece : sink->pieces()) {
    EXPECT_FALSE(piece.empty());
    EXPECT_LE(piece.size(), 8192u);
    out += piece;
  }
  EXPECT_TRUE(out == expected) << "got " << out.size() << " bytes of " << expected.size();
  EXPECT_EQ(sink->ends(), 1);
}

// Holds on to its first piece until released, then takes the rest as they come.
class HoldingSink : public PtyOutputSink {
 public:
  bool output(std::string text) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return released_; });
    out_ += text;
    return true;
  }
  AfterError read_failed(const std::string&) override { return AfterError::End; }
  void ended() override {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool wait_for_end() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return ended_; });
  }
  std::string out() {
    std::lock_guard lock(mutex_);
    return out_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  bool ended_ = false;
  std::string out_;
};

// A sink that does not take its pieces holds the program back (the output does not pile up in
// memory), and once it takes them the whole output arrives in order.
TEST(PtySession, ASinkThatHoldsItsPiecesBackHoldsTheProgramBack) {
  testing::TempDir dir;
  const std::string done = dir.str() + "/done";
  auto session = PtySession::start(
      {24, 80}, sh("stty raw -echo; head -c 3000000 /dev/zero | tr '\\0' a; printf END; : > '" + done + "'"));
  ASSERT_TRUE(session) << session.error();
  auto sink = std::make_shared<HoldingSink>();
  ASSERT_TRUE((*session)->read_into(sink));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(std::filesystem::exists(done)) << "3 MB went out while the sink took nothing";
  sink->release();
  ASSERT_TRUE(sink->wait_for_end());
  EXPECT_TRUE(sink->out() == std::string(3000000, 'a') + "END") << "got " << sink->out().size() << " bytes";
  EXPECT_TRUE(std::filesystem::exists(done));
}

// Refuses the first piece; what it saw outlives it.
class RefusingSink : public PtyOutputSink {
 public:
  struct Seen {
    std::atomic<int> pieces{0};
    std::atomic<int> ends{0};
  };
  explicit RefusingSink(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  bool output(std::string) override {
    ++seen_->pieces;
    return false;
  }
  AfterError read_failed(const std::string&) override { return AfterError::End; }
  void ended() override { ++seen_->ends; }

 private:
  std::shared_ptr<Seen> seen_;
};

// A sink that refuses a piece stops the reader at once, while the program still holds the
// terminal open, and hears of no end.
TEST(PtySession, ASinkThatRefusesAPieceStopsTheReader) {
  auto session = PtySession::start({24, 80}, sh("sleep 0.2; printf A; exec sleep 30"));
  ASSERT_TRUE(session) << session.error();
  auto seen = std::make_shared<RefusingSink::Seen>();
  auto sink = std::make_shared<RefusingSink>(seen);
  std::weak_ptr<RefusingSink> watched = sink;
  ASSERT_TRUE((*session)->read_into(std::move(sink)));
  // The reader lets go of the sink once it has ended.
  for (int i = 0; i < 500 && !watched.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watched.expired()) << "the reader is still running";
  EXPECT_EQ(seen->pieces, 1);
  EXPECT_EQ(seen->ends, 0);
  ASSERT_TRUE((*session)->child()->kill());
}

// The input bound counts what the queue holds: one-byte writes up to the bound, to a program
// that reads nothing, cost about the bound's bytes in memory (a string of its own for each
// once cost over thirty times as much).
TEST(PtySession, TheInputBoundCountsWhatTheQueueHolds) {
  auto session = PtySession::start({24, 80}, sh("stty raw -echo; echo ready; exec sleep 30"));
  ASSERT_TRUE(session) << session.error();
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE((*session)->read_into(sink));
  for (int i = 0; i < 1000; ++i) {
    std::string out;
    for (const auto& piece : sink->pieces()) out += piece;
    if (out.find("ready") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  testing::release_free_memory();
  const std::uint64_t before = testing::resident_bytes();
  std::size_t taken = 0;
  for (;;) {
    auto queued = (*session)->write("x");
    if (!queued) {
      EXPECT_TRUE(queued.error().full) << queued.error().cause;
      break;
    }
    ++taken;
  }
  const std::uint64_t after = testing::resident_bytes();
  const std::uint64_t grown = after - std::min(before, after);
  // The terminal itself takes some tens of KiB before the writer waits.
  EXPECT_GE(taken, PtySession::kInputLimit);
  EXPECT_LE(taken, PtySession::kInputLimit + (1u << 20));
  EXPECT_LT(grown, 4 * PtySession::kInputLimit) << "one-byte writes grew the process by " << (grown >> 20) << " MiB";
  (void)PtySession::end(std::move(*session), EndReach::Foreground);
}

}  // namespace
}  // namespace orbin::terminal
