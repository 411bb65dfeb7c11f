#include "terminal/pty_session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// Records what reaches it and on which thread, and fails the test if two calls overlap. Long
// pieces make it slow for a moment, so reads pile up behind it while it works.
class RecordingSink : public PtyOutputSink {
 public:
  bool output(std::string text) override {
    enter();
    if (text.size() > 1000) std::this_thread::sleep_for(200us);
    {
      std::lock_guard lock(mutex_);
      pieces_.push_back(std::move(text));
      threads_.insert(std::this_thread::get_id());
    }
    leave();
    return true;
  }
  AfterError read_failed(const std::string&) override { return AfterError::End; }
  void ended() override {
    enter();
    std::lock_guard lock(mutex_);
    ++ends_;
    changed_.notify_all();
    leave();
  }

  bool wait_for_end() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return ends_ > 0; });
  }
  std::vector<std::string> pieces() {
    std::lock_guard lock(mutex_);
    return pieces_;
  }
  std::size_t threads() {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }
  int ends() {
    std::lock_guard lock(mutex_);
    return ends_;
  }
  bool overlapped() const { return overlapped_; }

 private:
  void enter() {
    if (in_call_.exchange(true)) overlapped_ = true;
  }
  void leave() { in_call_ = false; }

  std::atomic<bool> in_call_{false};
  std::atomic<bool> overlapped_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> pieces_;
  std::set<std::thread::id> threads_;
  int ends_ = 0;
};

// Bursts of long reads with short ones between them, so pieces go both through the sink's
// thread and straight from the reader: they still reach the sink one call at a time, in the
// order of the output, none longer than a read, and the end comes once, after the last.
TEST(PtySession, LongAndShortReadsReachTheSinkInOrderOneAtATime) {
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
  EXPECT_FALSE(sink->overlapped());
  EXPECT_EQ(sink->ends(), 1);
  EXPECT_EQ(sink->threads(), 2u) << "both ways to the sink were taken";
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

// A sink that does not take its pieces holds the program back once the reader's few buffers
// wait for it (the output does not pile up in memory), and once it takes them the whole output
// arrives in order: the buffers go round many times.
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

// A sink that refuses a short piece (which the reader hands over itself once the sink's thread
// is waiting) stops the reader at once, while the program still holds the terminal open, and
// hears of no end.
TEST(PtySession, ASinkThatRefusesAShortPieceStopsTheReader) {
  auto session = PtySession::start({24, 80}, sh("sleep 0.2; printf A; exec sleep 30"));
  ASSERT_TRUE(session) << session.error();
  auto seen = std::make_shared<RefusingSink::Seen>();
  auto sink = std::make_shared<RefusingSink>(seen);
  std::weak_ptr<RefusingSink> watched = sink;
  ASSERT_TRUE((*session)->read_into(std::move(sink)));
  // Both threads let go of the sink once they have ended.
  for (int i = 0; i < 500 && !watched.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watched.expired()) << "the reader is still running";
  EXPECT_EQ(seen->pieces, 1);
  EXPECT_EQ(seen->ends, 0);
  ASSERT_TRUE((*session)->child()->kill());
}

}  // namespace
}  // namespace orbin::terminal
