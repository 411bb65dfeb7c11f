// The product page in the real shell across restarts and mishaps: the recent folders kept over
// starts, an edit kept over a crashed web process and a restart, the terminal and watches of a
// crashed page ended by the next, a folder renamed under an edited file, a silent page kept on
// a navigation, and the normal size of a window restarted maximized.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "shell/window_manager.hpp"
#include "storage/storage_db.hpp"
#include "support/build_paths.hpp"
#include "support/window_shell_support.hpp"

namespace orbin {
namespace {

namespace fs = std::filesystem;
using testing::PrivateDisplay;
using testing::ShellRun;

constexpr auto kReportWait = std::chrono::seconds(120);

// Each test's own X server and data folder; the managed kind has the window manager running on
// it too, for the cases that need a window framed, focused and closed as on a user's desktop.
class PageRecovery : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(display.name().empty()) << "Xvfb did not start"; }
  PrivateDisplay display;
  testing::TempDir data;
};

class ManagedPageRecovery : public PageRecovery {
 protected:
  void SetUp() override {
    PageRecovery::SetUp();
    ASSERT_TRUE(manager.running()) << "the window manager did not start: " << manager.log();
  }
  testing::WindowManager manager{display, data};
};

fs::path store_file(const testing::TempDir& data) { return data.path() / "com.tarvo.orbin" / "orbin_storage.db"; }

std::optional<std::string> stored(const testing::TempDir& data, std::string_view key) {
  auto store = storage::StorageDb::open(store_file(data));
  if (!store) return std::nullopt;
  auto value = (*store)->get(key);
  return value ? *value : std::nullopt;
}

void store(const testing::TempDir& data, std::string_view key, std::string_view value) {
  fs::create_directories(store_file(data).parent_path());
  auto db = storage::StorageDb::open(store_file(data));
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE((*db)->put(key, value));
}

// Every start reopens the newest folder and remembers it again; the others stay listed. An
// answer to the page that reopens it used to reach the folder's page under the id of its read of
// the list, which then failed and wrote the one folder alone.
TEST_F(PageRecovery, TheRecentFoldersOutliveRestarts) {
  const Json folders = {data.at("one"), data.at("two"), data.at("three")};
  for (const auto& f : folders) fs::create_directories(f.get<std::string>());
  store(data, "orbin.recentFolders", folders.dump());
  for (int start = 1; start <= 5; ++start) {
    SCOPED_TRACE(fmt::format("start {}", start));
    ShellRun run(display, data, build_paths::fixture_shell, {"index.html"});
    ASSERT_FALSE(testing::window_named(display, "one — Orbin", std::chrono::seconds(60)).empty()) << run.log();
    // The folder's page has read and written the list by the time its tree shows; the fault
    // wrote it about a second after.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    auto listed = stored(data, "orbin.recentFolders");
    ASSERT_TRUE(listed) << run.log();
    EXPECT_EQ(Json::parse(*listed), folders) << run.log();
  }
}

std::string file_uri(const fs::path& path) { return "file://" + path.string(); }

// The web processes WebKitGTK started for the shell `parent` (directly, or inside a sandbox).
std::vector<pid_t> web_processes_of(pid_t parent) {
  std::map<pid_t, pid_t> parent_of;
  std::vector<pid_t> web;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    std::sscanf(text.c_str() + close + 1, " %*c %d", &ppid);
    parent_of[pid] = ppid;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string command((std::istreambuf_iterator<char>(cmdline)), {});
    if (command.find("WebKitWebProcess") != std::string::npos) web.push_back(pid);
  }
  std::erase_if(web, [&](pid_t pid) {
    for (pid_t at = parent_of[pid]; at > 1; at = parent_of[at])
      if (at == parent) return false;
    return true;
  });
  return web;
}

// An edit kept in the native store while it is typed outlives its web process being killed
// and then the editor itself: the window says the page stopped and loads it again, the page
// offers the edit back ("Later" keeps it), a restart offers it again, and once restored and
// saved its backup goes.
TEST_F(PageRecovery, AnEditOutlivesAKilledWebProcessAndARestart) {
  data.write("project/a.txt", "first line\n");
  const std::string file = data.at("project/a.txt");
  const std::string page =
      "fixture/recovery.html?scenario=crash&file=" + file + "&folder=" + file_uri(data.path() / "project");
  {
    ShellRun run(display, data, build_paths::fixture_shell, {page});
    auto edited = run.wait_for("edited", 1, kReportWait);
    ASSERT_EQ(edited.size(), 1u) << run.log();
    EXPECT_EQ(edited[0]["kept"], true) << edited[0];
    // About a second behind the edit; far more only on a machine under heavy load.
    EXPECT_LT(edited[0]["ms"].get<double>(), 8000) << edited[0];
    auto web = web_processes_of(run.pid());
    ASSERT_FALSE(web.empty()) << "no web process found";
    for (pid_t pid : web) kill(pid, SIGKILL);
    ASSERT_TRUE(run.wait_line([](const std::string& line) { return line.starts_with("orbin-page-ended "); }))
        << run.log();
    auto offered = run.wait_for("offered", 1, kReportWait);
    ASSERT_EQ(offered.size(), 1u) << run.log();
    testing::save_screenshot(display, "page-recovery-reloaded.png");
    for (const auto& line : run.lines()) {
      if (!line.starts_with("orbin-page-ended ")) continue;
      Json said = Json::parse(line.substr(17));
      EXPECT_EQ(said["label"], "main");
      EXPECT_EQ(said["reload"], true);
      EXPECT_EQ(said["text"],
                "The page stopped: its process ended. It is being loaded again; edits it kept are offered back.");
    }
    const Json& r = offered[0];
    EXPECT_TRUE(r["offered"].get<std::string>().starts_with("a.txt has unsaved edits kept from ")) << r;
    EXPECT_NE(r["offered"].get<std::string>().find("Restore them?"), std::string::npos) << r;
    ASSERT_EQ(r["backups"].size(), 1u) << r;
    EXPECT_EQ(r["backups"][0]["path"], file);
  }
  // Ended as the system ends it; the next start offers the edit again.
  ShellRun run(display, data, build_paths::fixture_shell, {page + "&phase=restart"});
  auto restored = run.wait_for("restored", 1, kReportWait);
  ASSERT_EQ(restored.size(), 1u) << run.log();
  const Json& r = restored[0];
  EXPECT_TRUE(r["offered"].get<std::string>().starts_with("a.txt has unsaved edits kept from ")) << r;
  EXPECT_EQ(r["restored"]["path"], file);
  EXPECT_EQ(r["restored"]["text"], "first line\nkept edit\n");
  EXPECT_EQ(r["restored"]["modified"], true);
  EXPECT_EQ(r["disk"], "first line\nkept edit\n");
  EXPECT_EQ(r["backups"], Json::array()) << "the backup outlived the save";
}

// The processor time `pid` has used so far, in clock ticks; empty once it is gone.
std::optional<long long> cpu_ticks(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  long long user = 0, system = 0;
  if (std::sscanf(text.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &user, &system) !=
      2)
    return std::nullopt;
  return user + system;
}

// A page whose web process is killed leaves a terminal and watches running: the page loaded
// again in its window ends them, the terminal's shell even while it is blocked on output held
// back for the screen that is gone. The next editor process, whose ids start again at 1, ends
// none of its own sessions for the ids the last one used.
TEST_F(PageRecovery, APageLoadedAgainEndsTheSessionsOfTheOneThatStopped) {
  data.write("project/a.txt", "a\n");
  data.write("outside/b.txt", "b\n");
  const fs::path pid_file = data.path() / "shell.pid";
  const fs::path go = data.path() / "go";
  const std::string page =
      fmt::format("fixture/recovery.html?scenario=sessions&folder={}&file={}&pid={}&go={}",
                  file_uri(data.path() / "project"), data.at("outside/b.txt"), pid_file.string(), go.string());
  const std::vector<std::pair<std::string, std::string>> env = {{"SHELL", "/bin/sh"}};
  Json left;
  {
    ShellRun run(display, data, build_paths::fixture_shell, {page}, env);
    auto started = run.wait_for("started", 1, kReportWait);
    ASSERT_EQ(started.size(), 1u) << run.log();
    EXPECT_EQ(started[0]["watches"].size(), 2u) << started[0];
    const pid_t shell = std::stoi(testing::read_whole_file(pid_file));
    ASSERT_TRUE(cpu_ticks(shell)) << "no shell " << shell;
    auto web = web_processes_of(run.pid());
    ASSERT_FALSE(web.empty()) << "no web process found";
    for (pid_t pid : web) kill(pid, SIGKILL);
    ASSERT_EQ(run.wait_for("reloaded", 1, kReportWait).size(), 1u) << run.log();
    // Nobody writes its output to a screen now: the flood stops once its window is full.
    std::optional<long long> was = cpu_ticks(shell);
    bool held = false;
    for (int turn = 0; turn < 40 && !held; ++turn) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      auto now = cpu_ticks(shell);
      held = now && now == was;
      was = now;
    }
    EXPECT_TRUE(held) << "the shell was not held back";
    data.write("go", "");
    auto reports = run.wait_for("left", 1, kReportWait);
    ASSERT_EQ(reports.size(), 1u) << run.log();
    left = reports[0];
    const Json& kept = left["kept"];
    EXPECT_EQ(left["oldTerminal"]["err"], fmt::format("Terminal {} not found", kept["terminal"].get<int>())) << left;
    ASSERT_TRUE(left["ended"].is_array()) << "the old watches outlived the page: " << left;
    EXPECT_EQ(left["ended"].size(), 2u) << left;
    bool gone = false;
    for (int turn = 0; turn < 100 && !gone; ++turn) {
      gone = !fs::exists(fmt::format("/proc/{}", shell));
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(gone) << "the shell " << shell << " outlived its page";
  }
  // The last page's terminal and watches were never ended; their ids are the new process's own.
  int watches = 0;
  for (const auto& id : left["watches"]) watches = std::max(watches, id.get<int>());
  ShellRun run(display, data, build_paths::fixture_shell,
               {fmt::format("{}&phase=restart&terminals={}&watches={}", page, left["terminal"].get<int>(), watches)},
               env);
  auto restarted = run.wait_for("restarted", 1, kReportWait);
  ASSERT_EQ(restarted.size(), 1u) << run.log();
  const Json& r = restarted[0];
  EXPECT_TRUE(r["kept"].is_null()) << r;
  ASSERT_EQ(r["alive"].size(), r["terminals"].size()) << r;
  for (const auto& alive : r["alive"]) EXPECT_TRUE(alive.contains("ok")) << r;
  for (const auto& id : r["mine"])
    EXPECT_NE(std::find(r["watches"].begin(), r["watches"].end(), id), r["watches"].end()) << r;
}

// A page whose web process keeps ending is loaded again three times within a minute, then left
// stopped, the window saying so; closing the window then asks first (Cancel, the default, keeps
// it), and the edit the page kept stays for the next start.
TEST_F(ManagedPageRecovery, AWindowWhosePageKeepsEndingAsksBeforeItCloses) {
  data.write("project/a.txt", "first line\n");
  const std::string file = data.at("project/a.txt");
  ShellRun run(display, data, build_paths::fixture_shell,
               {"fixture/recovery.html?scenario=crash&file=" + file + "&folder=" + file_uri(data.path() / "project")});
  ASSERT_EQ(run.wait_for("edited", 1, kReportWait).size(), 1u) << run.log();
  auto ends = [&] {
    std::vector<Json> said;
    for (const auto& line : run.lines())
      if (line.starts_with("orbin-page-ended ")) said.push_back(Json::parse(line.substr(17)));
    return said;
  };
  for (std::size_t end = 1; end <= 4; ++end) {
    SCOPED_TRACE(fmt::format("end {}", end));
    auto web = web_processes_of(run.pid());
    ASSERT_FALSE(web.empty()) << "no web process found";
    for (pid_t pid : web) kill(pid, SIGKILL);
    ASSERT_TRUE(run.wait_line([&](const std::string&) { return ends().size() >= end; })) << run.log();
    if (end < 4) {
      ASSERT_EQ(run.wait_for("offered", end, kReportWait).size(), end) << run.log();
    }
  }
  EXPECT_EQ(ends().back()["reload"], false);
  EXPECT_EQ(ends().back()["text"],
            "The page stopped again: its process ended. It was not loaded again; Reload tries once more. Edits it kept "
            "are offered back when it loads.");
  std::string id = testing::window_of(display, run.pid());
  ASSERT_FALSE(id.empty()) << run.log();
  const std::string question = "The page has stopped";
  auto close_and_answer = [&](const std::string& keys) {
    ASSERT_TRUE(
        testing::xdotool(display, "xdotool windowactivate --sync " + id + " && sleep 0.3 && xdotool key alt+F4"));
    std::string dialog = testing::window_named(display, question);
    ASSERT_FALSE(dialog.empty()) << run.log();
    ASSERT_TRUE(
        testing::xdotool(display, "xdotool windowactivate --sync " + dialog + " && sleep 0.3 && xdotool key " + keys));
  };
  close_and_answer("Return");
  EXPECT_FALSE(run.ended_within(std::chrono::seconds(2))) << "closed on Cancel";
  close_and_answer("Tab Return");
  EXPECT_TRUE(run.ended_within(std::chrono::seconds(20))) << run.log();
  auto kept = stored(data, "orbin.backups");
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->find(file), std::string::npos) << *kept;
}

// A workspace folder renamed while one of its files is edited: its rows go and a note says it is
// gone, the file is marked gone, and Save says it would make the folder anew; Cancel (the
// default) makes nothing.
TEST_F(PageRecovery, AFolderRenamedUnderAnEditedFileIsShownGone) {
  data.write("project/sub/b.txt", "b\n");
  data.write("project/c.txt", "c\n");
  const fs::path root = data.path() / "project";
  const std::string file = data.at("project/sub/b.txt");
  ShellRun run(display, data, build_paths::fixture_shell,
               {"fixture/recovery.html?scenario=renamed&file=" + file + "&folder=" + file_uri(root)});
  ASSERT_EQ(run.wait_for("editing", 1, kReportWait).size(), 1u) << run.log();
  fs::rename(root, data.path() / "renamed");
  auto reports = run.wait_for("renamed", 1, kReportWait);
  ASSERT_EQ(reports.size(), 1u) << run.log();
  const Json& r = reports[0];
  EXPECT_EQ(r["note"], root.string() + " is gone: it was renamed or deleted. Open a folder to go on.") << r;
  EXPECT_EQ(r["rows"], 0) << r;
  EXPECT_EQ(r["shown"]["gone"], true) << r;
  EXPECT_EQ(r["question"], "b.txt was deleted on disk, and its folder " + root.string() +
                               " is gone too (renamed or deleted). Save it again, creating " + root.string() + " anew?")
      << r;
  EXPECT_EQ(r["after"]["modified"], true) << r;
  EXPECT_EQ(r["status"], "Not saved: " + file + " was deleted on disk") << r;
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(testing::read_whole_file(data.path() / "renamed/sub/b.txt"), "b\n");
}

// A navigation the page did not start, asked about while the page is busy: past the wait the
// shell asks the user itself, Cancel the default; a late answer of the page still settles it.
TEST_F(PageRecovery, ASilentPageKeepsItsDocumentUnlessTheUserLeavesIt) {
  ShellRun run(display, data, build_paths::fixture_shell, {"fixture/busy.html"});
  const std::string question = "The page is not answering";
  auto answer = [&](const std::string& keys) {
    std::string id = testing::window_named(display, question, std::chrono::seconds(20));
    ASSERT_FALSE(id.empty()) << run.log();
    ASSERT_TRUE(testing::xdotool(display, "xdotool windowfocus --sync " + id + " && sleep 0.3 && xdotool key " + keys))
        << run.log();
  };
  // 1: the page keeps its document, late.
  ASSERT_EQ(run.wait_for("busy", 1, kReportWait).size(), 1u) << run.log();
  EXPECT_FALSE(testing::window_named(display, question, std::chrono::seconds(20)).empty()) << run.log();
  ASSERT_EQ(run.wait_for("late", 1, kReportWait).size(), 1u) << run.log();
  EXPECT_TRUE(testing::window_named(display, question, std::chrono::milliseconds(500)).empty())
      << "the question outlived the page's answer";
  // 2: the user keeps it: Return answers the default.
  ASSERT_EQ(run.wait_for("busy", 2, kReportWait).size(), 2u) << run.log();
  answer("Return");
  ASSERT_EQ(run.wait_for("silent", 1, kReportWait).size(), 1u) << run.log();
  EXPECT_TRUE(run.after("reloaded", std::chrono::milliseconds(0)).empty()) << run.log();
  // 3: the user leaves it.
  ASSERT_EQ(run.wait_for("busy", 3, kReportWait).size(), 3u) << run.log();
  answer("Tab Return");
  EXPECT_EQ(run.wait_for("reloaded", 1, kReportWait).size(), 1u) << run.log();
}

// Maximized, then restarted: the window comes back maximized, and un-maximizing gives the size
// and place it had before it was maximized, not the screen's.
TEST_F(ManagedPageRecovery, AWindowRestartedMaximizedUnmaximizesToItsNormalFrame) {
  auto page = [&](const char* name) { return "fixture/geometry.html?toggle=" + data.at(name); };
  testing::Geometry normal;
  {
    ShellRun run(display, data, build_paths::fixture_shell, {page("maximize")});
    ASSERT_EQ(run.wait_for("geometry", 1, kReportWait).size(), 1u) << run.log();
    std::string id = testing::window_named(display, "Orbin");
    ASSERT_FALSE(id.empty()) << run.log();
    normal = testing::frame_of(display, id);
    for (testing::Geometry before{}; !(normal == before);) {
      before = normal;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      normal = testing::frame_of(display, id);
    }
    data.write("maximize", "");
    auto toggled = run.wait_for("toggled", 1, kReportWait);
    ASSERT_EQ(toggled.size(), 1u) << run.log();
    EXPECT_EQ(toggled[0]["maximized"], true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_GT(testing::frame_of(display, id).width, normal.width) << "not maximized";
  }
  auto saved = stored(data, "orbin.windowState");
  ASSERT_TRUE(saved);
  EXPECT_EQ(
      Json::parse(*saved),
      (Json{
          {"x", normal.x}, {"y", normal.y}, {"width", normal.width}, {"height", normal.height}, {"maximized", true}}));

  ShellRun run(display, data, build_paths::fixture_shell, {page("unmaximize")});
  ASSERT_EQ(run.wait_for("geometry", 1, kReportWait).size(), 1u) << run.log();
  std::string id = testing::window_named(display, "Orbin");
  ASSERT_FALSE(id.empty()) << run.log();
  EXPECT_GT(testing::frame_of(display, id).width, normal.width) << "not restored maximized";
  data.write("unmaximize", "");
  auto toggled = run.wait_for("toggled", 1, kReportWait);
  ASSERT_EQ(toggled.size(), 1u) << run.log();
  EXPECT_EQ(toggled[0]["maximized"], false);
  EXPECT_EQ(testing::settle([&] { return testing::frame_of(display, id); }, normal), normal) << run.log();
}

}  // namespace
}  // namespace orbin
