/*
 * Runs the folder-watching commands against real folders and checks the batches of changes they
 * emit. A test starts a session, changes files on disk and waits until the batches with that
 * session's id hold the paths it expects; the fixture merges them into one map with the latest
 * event for each path. To show that something does not arrive, tests wait for a change made later
 * or sleep past the quiet time. Sessions run on threads of their own, so the order of starting,
 * changing and stopping matters, above all where permissions are dropped or a thread is held.
 */
#include "commands/watch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sessions/watch.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"
#include "support/watching.hpp"

namespace orbin {
namespace {

using namespace std::chrono_literals;
using testing::CommandHarness;
using testing::TempDir;
using Events = CommandHarness::Events;

class WatchTest : public ::testing::Test {
 protected:
  WatchTest() { harness.manage(std::make_shared<sessions::WatchStore>()); }
  ~WatchTest() override {
    // Sessions left running would outlive the temp folder.
    for (const auto& id : harness.ok("watch_list")) harness.call("watch_stop", Json{{"id", id}});
  }

  std::uint32_t start(std::vector<std::string> paths, Json options) {
    return harness.ok("watch_start", Json{{"paths", paths}, {"options", options}}).get<std::uint32_t>();
  }
  // The short quiet time of 30 ms keeps tests fast. Keys in `extra` replace the defaults of the
  // same name.
  static Json options(Json extra = Json::object()) {
    Json o{{"recursive", true}, {"debounce_ms", 30}};
    o.update(extra);
    return o;
  }

  // Every event of every batch, by path (a later batch's event replacing an earlier).
  static std::map<std::string, Json> events_by_path(std::uint32_t id, const Events& events) {
    std::map<std::string, Json> out;
    for (const auto& e : events) {
      // Several sessions can run in one test, so batches of other ids are passed over.
      if (e.name != "watch-batch" || e.payload["watch_id"] != id) continue;
      for (const auto& ev : e.payload["events"]) out[ev["path"].get<std::string>()] = ev;
    }
    return out;
  }
  std::map<std::string, Json> events_by_path(std::uint32_t id) { return events_by_path(id, harness.events().events()); }
  // Counts the batches of all sessions together, so it suits tests that run just one.
  std::size_t batch_count() {
    std::size_t n = 0;
    for (const auto& e : harness.events().events()) n += e.name == "watch-batch";
    return n;
  }
  // Waits until `done` holds for the events of session `id` by path.
  template <class F>
  bool wait_until(std::uint32_t id, F done, std::chrono::milliseconds timeout = 2s) {
    // The map is rebuilt from all events at each check, so paths spread over several batches still
    // satisfy one condition.
    auto events = harness.wait_for([&](const Events& e) { return done(events_by_path(id, e)); }, timeout);
    // Tests the condition again on what came back, which turns a timeout into false.
    return done(events_by_path(id, events));
  }
  bool wait_for_path(std::uint32_t id, const std::string& path) {
    return wait_until(id, [&](const auto& seen) { return seen.count(path) > 0; });
  }

  // Members are destroyed in reverse order, so the folder outlives the harness.
  TempDir dir;
  CommandHarness harness;
};

TEST_F(WatchTest, BurstCollapsesToTheLastKindInOneBatch) {
  // The quiet time of 150 ms is long enough for the three writes below to fall into one batch.
  auto id = start({dir.str()}, options(Json{{"debounce_ms", 150}}));
  std::string file = dir.write("a.txt", "one");
  dir.write("a.txt", "two");
  dir.write("a.txt", "three");
  ASSERT_TRUE(wait_for_path(id, file));
  // Leaves room for a second batch to show up before they are counted.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(batch_count(), 1u);
  auto batch = harness.events().events()[0].payload;
  std::vector<std::string> keys;
  for (const auto& [k, v] : batch.items()) keys.push_back(k);
  // Compares the keys in order, and shows that an ordinary batch has no `rescan` or `not_watched`.
  EXPECT_EQ(keys, (std::vector<std::string>{"watch_id", "events", "timestamp"}));
  // The bound fits milliseconds since the epoch; a time in seconds would be about a thousand times
  // too small.
  EXPECT_GT(batch["timestamp"].get<std::uint64_t>(), 1600000000000ull);
  ASSERT_EQ(batch["events"].size(), 1u);
  // The first write created the file, yet the last change decides the kind. Content is null
  // because it wasn't asked for.
  EXPECT_EQ(batch["events"][0], (Json{{"path", file}, {"kind", "modified"}, {"is_dir", false}, {"content", nullptr}}));
}

TEST_F(WatchTest, RenameGivesTheOldAndNewNames) {
  std::string from = dir.write("old.txt", "x");
  auto id = start({dir.str()}, options());
  std::string to = dir.at("new.txt");
  ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0);
  // The two halves of the rename may come in separate batches, so the wait is for two paths and
  // not for a batch.
  ASSERT_TRUE(wait_until(id, [](const auto& seen) { return seen.size() >= 2; }));
  auto events = events_by_path(id);
  EXPECT_EQ(events[from]["kind"], "renamed_from");
  // The old name no longer exists when this is checked, but the event still has to say it wasn't a
  // folder.
  EXPECT_EQ(events[from]["is_dir"], false);
  EXPECT_EQ(events[to]["kind"], "renamed_to");
}

TEST_F(WatchTest, IgnorePatternsTestTheWholePathAndEachNameBelowTheWatchedPath) {
  // The workspace itself lies inside a folder whose name is ignored.
  std::string root = dir.mkdir("node_modules/ws");
  // If names above the watched path were tested too, `node_modules` would match the root's own
  // parent and nothing would be reported.
  auto id = start({root}, options(Json{{"ignore_patterns", {"node_modules", "*.log"}}}));
  dir.mkdir("node_modules/ws/node_modules/pkg");
  dir.write("node_modules/ws/node_modules/pkg/i.js", "x");
  dir.write("node_modules/ws/trace.log", "x");
  dir.write("node_modules/ws/sub/deep.log", "x");
  std::string kept = dir.write("node_modules/ws/keep.txt", "x");
  ASSERT_TRUE(wait_for_path(id, kept));
  // Gives an event that should have been ignored the time to arrive and spoil the comparison.
  std::this_thread::sleep_for(100ms);
  std::set<std::string> paths;
  for (const auto& [p, e] : events_by_path(id)) paths.insert(p);
  // `sub` is expected although the one file in it is ignored: making the folder is a change of its
  // own.
  EXPECT_EQ(paths, (std::set<std::string>{dir.at("node_modules/ws/sub"), kept}));
}

TEST_F(WatchTest, ExtensionFilters) {
  struct Case {
    Json extensions;
    std::set<std::string> admitted;
  };
  // Null stands for no filter, while an empty list admits nothing. Case is ignored, so `TS` admits
  // both `a.ts` and `A.TS`; the dot is not part of an extension, so `.ts` matches none.
  const std::vector<Case> cases{
      {nullptr, {"a.ts", "A.TS", "b.js"}},
      {Json::array(), {}},
      {Json{"TS"}, {"a.ts", "A.TS"}},
      {Json{".ts"}, {}},
  };
  int round = 0;
  for (const auto& c : cases) {
    std::string sub = dir.mkdir("round" + std::to_string(round++));
    Json o = options();
    // For the null case the key is left out altogether, which tests the default.
    if (!c.extensions.is_null()) o["file_extensions"] = c.extensions;
    auto id = start({sub}, o);
    // `write` takes paths relative to the temporary folder, so the prefix and its slash are cut
    // from `sub`.
    for (const char* name : {"a.ts", "A.TS", "b.js"}) dir.write(sub.substr(dir.str().size() + 1) + "/" + name, "x");
    // Written after the other files, so its arrival ends the wait when no filter is set.
    std::string marker = sub + "/zz.marker";
    dir.write(marker.substr(dir.str().size() + 1), "x");
    // The marker only arrives when markers are admitted; otherwise give the watcher time.
    if (c.extensions.is_null()) {
      ASSERT_TRUE(wait_for_path(id, marker));
    } else {
      std::this_thread::sleep_for(250ms);
    }
    std::set<std::string> names;
    for (const auto& [p, e] : events_by_path(id))
      if (p != marker) names.insert(p.substr(sub.size() + 1));
    EXPECT_EQ(names, c.admitted) << c.extensions.dump();
    harness.ok("watch_stop", Json{{"id", id}});
  }
}

TEST_F(WatchTest, ContentUpToTheLimitWhenAsked) {
  auto id = start({dir.str()}, options(Json{{"emit_content", true}}));
  // The limit is inclusive: 102400 bytes are sent, and one byte more gives null content, though
  // the change itself is still reported.
  std::string at_limit = dir.write("limit.txt", std::string(102400, 'a'));
  std::string over = dir.write("over.txt", std::string(102401, 'a'));
  // Bytes that aren't valid UTF-8 also give null content.
  std::string bad = dir.write("bad.txt", "ok \xFF");
  std::string folder = dir.mkdir("folder");
  std::string gone = dir.write("gone.txt", "x");
  // The creation has to be reported before the file goes, or both changes could fall into one
  // batch.
  ASSERT_TRUE(wait_for_path(id, gone));
  std::filesystem::remove(gone);
  // The map is taken by value because `[]` may insert; a path not yet seen yields a null entry,
  // which equals no kind.
  ASSERT_TRUE(wait_until(id, [&](auto seen) { return seen[gone]["kind"] == "deleted"; }));
  auto events = events_by_path(id);
  EXPECT_EQ(events[at_limit]["content"], std::string(102400, 'a'));
  EXPECT_EQ(events[over]["content"], nullptr);
  EXPECT_EQ(events[bad]["content"], nullptr);
  EXPECT_EQ(events[folder]["content"], nullptr);
  EXPECT_EQ(events[folder]["is_dir"], true);
  EXPECT_EQ(events[gone]["content"], nullptr);
  EXPECT_EQ(events[gone]["is_dir"], false);
}

TEST_F(WatchTest, StopDropsPendingChangesAndNothingFollows) {
  auto id = start({dir.str()}, options(Json{{"debounce_ms", 300}}));
  dir.write("pending.txt", "x");
  // Long enough for the change to be noticed, and well short of the 300 ms after which it would be
  // sent.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(harness.ok("watch_stop", Json{{"id", id}}), Json());
  dir.write("after.txt", "x");
  // Outlasts the quiet time, so a batch that had survived the stop would have come by now.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(batch_count(), 0u);
  // Asking about a stopped session answers false, whereas stopping it again is an error.
  EXPECT_EQ(harness.ok("watch_is_active", Json{{"id", id}}), false);
  EXPECT_EQ(harness.err("watch_stop", Json{{"id", id}}), "Watch session " + std::to_string(id) + " not found");
}

TEST_F(WatchTest, AVeryLongQuietTimeHoldsChangesBack) {
  // Quiet times beyond what the clocks can add up must not wrap into an early batch.
  for (std::uint64_t debounce : {std::uint64_t{10000000000000}, std::numeric_limits<std::uint64_t>::max()}) {
    std::string sub = dir.mkdir("quiet" + std::to_string(debounce % 1000));
    auto id = start({sub}, options(Json{{"debounce_ms", debounce}}));
    dir.write(sub.substr(dir.str().size() + 1) + "/a.txt", "x");
    // A deadline wrapped into the past would send the batch almost at once, well within this time.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events_by_path(id).size(), 0u) << debounce;
    harness.ok("watch_stop", Json{{"id", id}});
  }
}

TEST_F(WatchTest, IdsCountFromOneAndAFailedStartUsesOneUp) {
  EXPECT_EQ(start({dir.str()}, options()), 1u);
  // The bad pattern is found after id 2 has been taken, so the next session gets 3.
  EXPECT_EQ(
      harness.err("watch_start", Json{{"paths", {dir.str()}}, {"options", options(Json{{"ignore_patterns", {"[x"}}})}}),
      "Invalid pattern '[x': unclosed bracket expression: missing ']'");
  EXPECT_EQ(start({dir.str()}, options()), 3u);
  auto ids = harness.ok("watch_list");
  // Compared as sets, so the order of the list doesn't matter.
  EXPECT_EQ(std::set<std::uint32_t>(ids.begin(), ids.end()), (std::set<std::uint32_t>{1, 3}));
  // Checks that come before the id is taken use none up.
  EXPECT_EQ(harness.err("watch_start", Json{{"paths", Json::array()}, {"options", options()}}),
            "At least one path must be provided");
  EXPECT_EQ(harness.err("watch_start", Json{{"paths", {dir.at("missing")}}, {"options", options()}}),
            "No valid paths to watch");
  // One usable path is enough and the missing one is skipped. Id 4 also shows that the two
  // refusals above took none.
  EXPECT_EQ(start({dir.at("missing"), dir.str()}, options()), 4u);
  std::string closed = dir.mkdir("closed");
  ::chmod(closed.c_str(), 0);
  {
    // A privileged user could open the folder in spite of mode 0, so the override is dropped for
    // this start.
    testing::WithoutPermissionOverride as_a_user;
    auto failed = harness.err("watch_start", Json{{"paths", {closed}}, {"options", options()}});
    // `rfind` with position 0 tests for a prefix, leaving open what follows it in the message.
    EXPECT_EQ(failed.rfind("Failed to watch '" + closed + "': Permission denied (os error 13)", 0), 0u) << failed;
  }
  // The refused folder used up id 5.
  EXPECT_EQ(start({dir.str()}, options()), 6u);
}

TEST_F(WatchTest, OptionAndSessionErrors) {
  EXPECT_NE(harness.err("watch_start", Json{{"paths", {dir.str()}}, {"options", 1}}).find("struct WatchOptions"),
            std::string::npos);
  EXPECT_NE(harness.err("watch_start", Json{{"paths", {dir.str()}}, {"options", Json::object()}}).find("recursive"),
            std::string::npos);
  // Options may also come as an array, matched by position: not recursive, 20 ms, then three nulls
  // for the optional ones. The order of the fields is therefore part of the interface.
  EXPECT_EQ(start({dir.str()}, Json::array({false, 20, nullptr, nullptr, nullptr})), 1u);
  EXPECT_EQ(harness.err("watch_update_patterns", Json{{"id", 9}, {"patterns", Json::array()}}),
            "Watch session 9 not found");
  EXPECT_EQ(harness.ok("watch_is_active", Json{{"id", 1}}), true);
}

TEST_F(WatchTest, UpdatedPatternsApplyAndAFailedUpdateKeepsTheOldSet) {
  auto id = start({dir.str()}, options(Json{{"debounce_ms", 0}, {"ignore_patterns", {"*.tmp"}}}));
  // The update fails as a whole, so `*.tmp` stays in force for the writes below.
  EXPECT_NE(harness.err("watch_update_patterns", Json{{"id", id}, {"patterns", {"***"}}}).find("Invalid pattern '***'"),
            std::string::npos);
  dir.write("still-ignored.tmp", "x");
  // Made after the ignored file, so once it is reported the other would have been seen too.
  std::string marker = dir.write("marker.txt", "x");
  ASSERT_TRUE(wait_for_path(id, marker));
  EXPECT_EQ(events_by_path(id).count(dir.at("still-ignored.tmp")), 0u);
  // An empty list clears the patterns, and a name ignored until now is reported from here on.
  EXPECT_EQ(harness.ok("watch_update_patterns", Json{{"id", id}, {"patterns", Json::array()}}), Json());
  std::string now_seen = dir.write("now-seen.tmp", "x");
  EXPECT_TRUE(wait_for_path(id, now_seen));
}

TEST_F(WatchTest, RecursionReachesFoldersMadeLaterAndOneLevelStopsAtTheFirst) {
  std::string deep_root = dir.mkdir("deep");
  std::string flat_root = dir.mkdir("flat");
  // Both sessions run at once, and their changes are told apart by id.
  auto deep = start({deep_root}, options());
  auto flat = start({flat_root}, options(Json{{"recursive", false}}));
  dir.write("deep/new/inner/file.txt", "x");  // folders made after the start
  dir.write("flat/sub/file.txt", "x");
  dir.write("flat/top.txt", "x");
  ASSERT_TRUE(wait_for_path(deep, deep_root + "/new/inner/file.txt"));
  ASSERT_TRUE(wait_for_path(flat, flat_root + "/top.txt"));
  std::this_thread::sleep_for(100ms);
  auto flat_events = events_by_path(flat);
  // The folder itself lies on the first level and is reported; the file in it is one level too
  // deep.
  EXPECT_EQ(flat_events.count(flat_root + "/sub"), 1u);
  EXPECT_EQ(flat_events.count(flat_root + "/sub/file.txt"), 0u);
  // Changes below a folder made later keep arriving.
  dir.write("deep/new/inner/later.txt", "x");
  EXPECT_TRUE(wait_for_path(deep, deep_root + "/new/inner/later.txt"));
}

TEST_F(WatchTest, ASingleFileIsFollowedAcrossAtomicSaves) {
  std::string file = dir.write("doc.txt", "v1");
  dir.write("other.txt", "x");
  auto id = start({file}, options(Json{{"recursive", false}}));
  std::string temp = dir.write("doc.txt.tmp", "v2");
  // The rename puts another file under the same name. A watch bound to the old file would miss the
  // later write of `v3`.
  ASSERT_EQ(std::rename(temp.c_str(), file.c_str()), 0);
  ASSERT_TRUE(wait_until(id, [&](auto seen) { return seen[file]["kind"] == "renamed_to"; }));
  dir.write("doc.txt", "v3");
  ASSERT_TRUE(wait_until(id, [&](auto seen) { return seen[file]["kind"] == "modified"; }));
  dir.write("other.txt", "y");
  std::this_thread::sleep_for(100ms);
  // Neither the temporary name nor the neighbouring file is reported, although both changed in the
  // same folder.
  EXPECT_EQ(events_by_path(id).size(), 1u);
}

TEST_F(WatchTest, AStormLosesNoPathThatStillExists) {
  auto id = start({dir.str()}, options(Json{{"debounce_ms", 50}}));
  std::set<std::string> expected;
  // Makes 20 * 500 = 10000 files in 20 new folders, so 10020 paths are expected. Files appear
  // while their folder is still new to the watcher, and every third is written twice.
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < 500; ++f) {
      std::string rel = "storm" + std::to_string(d) + "/f" + std::to_string(f) + ".txt";
      expected.insert(dir.write(rel, "created"));
      if (f % 3 == 0) dir.write(rel, "modified");
    }
    expected.insert(dir.at("storm" + std::to_string(d)));
  }
  // Asks only that each path turns up, not with which kind.
  auto all_seen = [&](const auto& seen) {
    return std::all_of(expected.begin(), expected.end(), [&](const std::string& p) { return seen.count(p) > 0; });
  };
  ASSERT_TRUE(wait_until(id, all_seen, 10s))
      << events_by_path(id).size() << " of " << expected.size() << " paths reported";
}

// Real tools make trees inside a watched folder, folder after folder: every path they make,
// change or remove is reported, as they themselves list it.
TEST_F(WatchTest, UnpackingsAndABranchSwitchReportEveryPath) {
  struct Case {
    const char* tool;
    // Prepares outside the watched folder `into`; answers the command that makes the change.
    std::function<std::string(const std::string& into)> prepare;
    // The paths changed below `into`, as the tool lists them.
    std::function<std::vector<std::string>(const std::string& into)> changed;
  };
  // Lies outside the watched folder, so building the archives causes no events there.
  TempDir source;
  testing::make_tree(source, "tree", 100, 40);
  const std::string tar = source.at("tree.tar");
  const std::string zip = source.at("tree.zip");
  // Enough for paths without a single quote in them.
  auto quoted = [](const std::string& s) { return "'" + s + "'"; };
  auto run = [](const std::string& command) { EXPECT_EQ(std::system(command.c_str()), 0) << command; };
  const std::vector<Case> cases{
      {"tar",
       [&](const std::string& into) {
         run("tar -cf " + quoted(tar) + " -C " + quoted(source.str()) + " tree");
         return "tar -xf " + quoted(tar) + " -C " + quoted(into);
       },
       [&](const std::string&) { return testing::shell_lines("tar -tf " + quoted(tar)); }},
      {"unzip",
       [&](const std::string& into) {
         run("cd " + quoted(source.str()) + " && zip -qr " + quoted(zip) + " tree");
         return "unzip -q " + quoted(zip) + " -d " + quoted(into);
       },
       [&](const std::string&) { return testing::shell_lines("unzip -Z1 " + quoted(zip)); }},
      {"git",
       [&](const std::string& into) {
         // One branch keeps a few hundred files, the other has trees of its own beside a change
         // and a removal.
         const std::string git = "git -C " + quoted(into) + " -c user.name=t -c user.email=t@t ";
         // The tree is made through `dir` under the literal name `git`, which is the same folder
         // as `into`, since that is named after the tool.
         testing::make_tree(dir, "git/kept", 20, 10);
         run(git + "init -q -b base && " + git + "add -A && " + git + "commit -qm base && " + git +
             "checkout -qb other");
         testing::make_tree(dir, "git/grown", 100, 40);
         dir.write("git/kept/d0/s0/f0", "changed");
         // Ends on `base`, so that the command returned below has the whole difference between the
         // branches still to apply.
         run(git + "rm -rq kept/d1 && " + git + "add -A && " + git + "commit -qm other && " + git + "checkout -q base");
         return git + "checkout -q other";
       },
       [&](const std::string& into) {
         // Git lists files and no folders, so for this case the folders made or removed aren't
         // checked.
         return testing::shell_lines("git -C " + quoted(into) + " diff --name-only base other");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const std::string into = dir.mkdir(c.tool);
    // Has to run before the session starts, or the preparation itself would be reported and could
    // hide missed paths.
    const std::string command = c.prepare(into);
    // Git rewrites its own data during a checkout, and those changes aren't in the list.
    auto id = start({into}, options(Json{{"ignore_patterns", {".git"}}}));
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::set<std::string> expected;
    for (auto& name : c.changed(into)) {
      // The archive tools list folders with a final slash, which event paths don't have.
      if (name.ends_with('/')) name.pop_back();
      expected.insert(into + "/" + name);
    }
    // A failed or empty listing would otherwise let the test pass with nothing to find.
    ASSERT_GT(expected.size(), 1000u);
    // Serves both as the condition and, after a timeout, as the count in the message.
    auto missed = [&](const auto& seen) {
      std::size_t n = 0;
      for (const auto& p : expected) n += !seen.count(p);
      return n;
    };
    EXPECT_TRUE(wait_until(
        id, [&](const auto& seen) { return missed(seen) == 0; }, 30s))
        << missed(events_by_path(id)) << " of " << expected.size() << " paths not reported";
    harness.ok("watch_stop", Json{{"id", id}});
  }
}

TEST_F(WatchTest, AnUnreadableFolderIsNamedOnceAndWatchingGoesOnAroundIt) {
  std::string locked = dir.mkdir("locked");
  // Written while the folder can still be entered; mode 0 follows.
  dir.write("locked/inside.txt", "x");
  ::chmod(locked.c_str(), 0);
  // Declared outside the block because the override is dropped only while the session starts; the
  // test thread needs no such limit afterwards.
  std::uint32_t id = 0;
  {
    // The session's own thread starts here, and keeps to the permissions for good.
    testing::WithoutPermissionOverride as_a_user;
    id = start({dir.str()}, options());
  }
  std::string changed = dir.write("open/changed.txt", "x");
  std::string late = dir.at("late-locked");
  // This folder is closed from the moment it is made, so the session meets it while running,
  // unlike `locked`, which it finds at the start.
  ASSERT_EQ(::mkdir(late.c_str(), 0), 0);
  ASSERT_TRUE(wait_for_path(id, changed));
  ASSERT_TRUE(wait_for_path(id, late));
  // One more change after both closed folders shows that watching goes on, and gives a repeated
  // notice the chance to appear.
  std::string again = dir.write("open/again.txt", "x");
  ASSERT_TRUE(wait_for_path(id, again));
  // A multiset keeps duplicates, so a folder named twice would fail the comparison.
  std::multiset<std::pair<std::string, std::string>> named;
  for (const auto& e : harness.events().events())
    for (const auto& n : e.payload.value("not_watched", Json::array()))
      named.emplace(n["path"].get<std::string>(), n["error"].get<std::string>());
  const std::string denied = "Permission denied (os error 13)";
  EXPECT_EQ(named, (std::multiset<std::pair<std::string, std::string>>{{locked, denied}, {late, denied}}));
  EXPECT_EQ(events_by_path(id).count(locked + "/inside.txt"), 0u);
}

TEST_F(WatchTest, LostChangesReachThePageAsARescanAndWatchingGoesOn) {
  // Threads with this name may already exist. Taking them out of the later list leaves the one
  // this session started.
  auto before = testing::threads_named("orbin-watch");
  auto id = start({dir.str()}, options());
  auto readers = testing::threads_named("orbin-watch");
  std::erase_if(readers, [&](pid_t t) { return std::find(before.begin(), before.end(), t) != before.end(); });
  ASSERT_EQ(readers.size(), 1u);
  std::string meanwhile = dir.at("made-meanwhile/after.txt");
  {
    // The session's reader, held, reads nothing while more changes come than the kernel
    // queues: the last of them, the making of a folder among them, are lost.
    testing::HeldThread held(readers[0]);
    // Without the hold the reader could keep up, the queue would never overflow and the test would
    // show nothing.
    ASSERT_TRUE(held.held());
    // Makes one file more than the queue limit, and each adds at least one change, so the queue is
    // full before the folder below is made.
    for (std::size_t i = 0; i <= testing::queued_changes_limit(); ++i) dir.write("f" + std::to_string(i), "");
    dir.mkdir("made-meanwhile");
  }
  auto rescan = harness.wait_for([&](const Events& events) {
    return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.payload.contains("rescan"); });
  });
  Json batch;
  // Keeps the last such batch if there are several.
  for (const auto& e : rescan)
    if (e.payload.contains("rescan")) batch = e.payload;
  ASSERT_FALSE(batch.is_null());
  std::vector<std::string> keys;
  for (const auto& [k, v] : batch.items()) keys.push_back(k);
  // `rescan` comes after the usual keys, and a batch that carries it still has its list of events.
  EXPECT_EQ(keys, (std::vector<std::string>{"watch_id", "events", "timestamp", "rescan"}));
  EXPECT_EQ(batch["rescan"], true);
  EXPECT_EQ(batch["watch_id"], id);
  // The folder whose making was lost is watched all the same.
  dir.write("made-meanwhile/after.txt", "x");
  // The folder's creation was lost, so this file can be reported only if the session found the
  // folder by itself after the overflow.
  EXPECT_TRUE(wait_for_path(id, meanwhile));
}

}  // namespace
}  // namespace orbin
