/*
 * Runs a Watcher on real temporary folders and checks what its handler is told. One test overfills
 * the kernel's queue while a Recorder holds the handler, then expects the loss to be reported and
 * later changes to arrive under the tree's current paths. The other unpacks an archive and expects
 * each of its paths to be reported, and none to be reported as created twice. Notifications come
 * in on another thread, so the lists they go into are guarded by a mutex and the tests wait with
 * deadlines.
 */
#include "platform/watcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/watching.hpp"

namespace orbin::platform {
namespace {

using namespace std::chrono_literals;
using orbin::testing::TempDir;

// What a watcher told, and a hold on its reader thread: while held, the first notification
// keeps the reader inside the handler, so the kernel's queue fills as a busy reader's would.
class Recorder {
 public:
  // Records before it waits, so a test can see the notification that the reader is held on.
  // Waiting gives up the mutex, which lets wait_until() and release() run meanwhile.
  void handle(const Notification& n) {
    std::unique_lock lock(mutex_);
    seen_.push_back(n);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // `done` runs under the mutex, at once and again after each wake-up, so it must not call a
  // method that locks. A timeout of 0ms makes it a single look at what has been seen so far.
  template <class F>
  bool wait_until(F done, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(seen_); });
  }
  static bool lost(const std::vector<Notification>& seen) {
    for (const auto& n : seen)
      if (n.lost_changes) return true;
    return false;
  }
  // Matches the exact path and passes over notifications marked not_watched.
  static bool has(const std::vector<Notification>& seen, const std::string& path) {
    for (const auto& n : seen)
      for (const auto& p : n.paths)
        if (p == path && !n.not_watched) return true;
    return false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Notification> seen_;
  bool held_ = false;
};

TEST(Watcher, AnOverflowIsReportedAndTheTreeIsWatchedAsItIsNow) {
  TempDir dir;
  dir.mkdir("moved/inner");
  // Declared before the watcher, so it is destroyed after it and outlives the handler that refers
  // to it.
  Recorder recorder;
  auto watcher = Watcher::create([&](const Notification& n) { recorder.handle(n); });
  ASSERT_TRUE(watcher) << watcher.error();
  ASSERT_TRUE((*watcher)->watch(dir.str(), true));
  recorder.hold();
  std::string first = dir.write("first.txt", "x");
  // Once this is seen, the reader has entered the handler and stays there, so the flood below
  // piles up in the queue instead of being drained.
  ASSERT_TRUE(recorder.wait_until([&](const auto& seen) { return Recorder::has(seen, first); }));
  // More changes than the queue holds, the reader held meanwhile: the last ones, the making
  // of a folder and the move of another among them, are lost.
  for (std::size_t i = 0; i <= orbin::testing::queued_changes_limit(); ++i) dir.write("f" + std::to_string(i), "");
  dir.mkdir("made-meanwhile");
  std::filesystem::rename(dir.at("moved"), dir.at("moved-to"));
  recorder.release();
  ASSERT_TRUE(recorder.wait_until(Recorder::lost));
  // Written only after the loss has been told, because both folders must be found anew before a
  // change inside them can be noticed.
  std::string made = dir.write("made-meanwhile/after.txt", "x");
  std::string moved = dir.write("moved-to/inner/after.txt", "x");
  EXPECT_TRUE(recorder.wait_until([&](const auto& seen) { return Recorder::has(seen, made); }));
  EXPECT_TRUE(recorder.wait_until([&](const auto& seen) { return Recorder::has(seen, moved); }));
  // The old path must not turn up: a watch kept under its former name would report the file as
  // moved/inner/after.txt.
  EXPECT_FALSE(
      recorder.wait_until([&](const auto& seen) { return Recorder::has(seen, dir.at("moved/inner/after.txt")); }, 0ms));
}

TEST(Watcher, AnUnpackedTreeIsReportedWholeAndEachMadePathOnce) {
  TempDir source;
  orbin::testing::make_tree(source, "tree", 60, 40);
  ASSERT_EQ(std::system(("tar -cf '" + source.at("tree.tar") + "' -C '" + source.str() + "' tree").c_str()), 0);
  TempDir dir;
  std::mutex mutex;
  std::vector<Notification> seen;
  auto watcher = Watcher::create([&](const Notification& n) {
    std::lock_guard lock(mutex);
    seen.push_back(n);
  });
  ASSERT_TRUE(watcher) << watcher.error();
  ASSERT_TRUE((*watcher)->watch(dir.str(), true));
  ASSERT_EQ(std::system(("tar -xf '" + source.at("tree.tar") + "' -C '" + dir.str() + "'").c_str()), 0);
  // Written after tar has exited, so it marks the end: once its path is told, the changes before
  // it should have been told too.
  std::string last = dir.write("last.txt", "x");
  std::set<std::string> expected{last};
  for (auto& name : orbin::testing::shell_lines("tar -tf '" + source.at("tree.tar") + "'")) {
    // tar lists folders with a final slash, "tree/x/", while the watcher's paths have none.
    if (name.ends_with('/')) name.pop_back();
    expected.insert(dir.at(name));
  }
  auto reported = [&] {
    std::lock_guard lock(mutex);
    std::set<std::string> paths;
    for (const auto& n : seen) paths.insert(n.paths.begin(), n.paths.end());
    return paths;
  };
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !reported().count(last) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  std::set<std::string> missed;
  std::set<std::string> paths = reported();
  // Both ranges have to be sorted, which std::set provides.
  std::set_difference(expected.begin(), expected.end(), paths.begin(), paths.end(),
                      std::inserter(missed, missed.end()));
  // The message is evaluated only on failure, so begin() is not dereferenced on an empty set.
  EXPECT_TRUE(missed.empty()) << missed.size() << " of " << expected.size() << " missed, the first " << *missed.begin();
  // Nothing is removed here, so a path made is told made once.
  std::lock_guard lock(mutex);
  std::set<std::string> created;
  for (const auto& n : seen) {
    // Other kinds of change may name the same path again, so only creations are counted.
    if (n.kind != ChangeKind::Created) continue;
    for (const auto& p : n.paths) EXPECT_TRUE(created.insert(p).second) << p << " reported made twice";
  }
}

}  // namespace
}  // namespace orbin::platform
