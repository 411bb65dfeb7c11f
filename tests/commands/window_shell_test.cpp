// The window commands, the geometry restore and the menu accelerators in the real shell: the
// test build of the editor runs its window fixture page on an X server of the test's own, and
// the windows are looked at and driven with xdotool.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "commands/window.hpp"
#include "core/json.hpp"
#include "storage/storage_db.hpp"
#include "support/build_paths.hpp"
#include "support/window_shell_support.hpp"

namespace orbin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Geometry;
using testing::PrivateDisplay;
using testing::settle;

struct FixtureRun : testing::ShellRun {
  FixtureRun(const PrivateDisplay& display, const testing::TempDir& data)
      : ShellRun(display, data, build_paths::fixture_shell, {"fixture/windows.html"}) {}
};

class WindowShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (display.name().empty()) GTEST_SKIP() << "no Xvfb could be started (scripts/setup installs it)";
    if (run_x("command -v xdotool").empty()) GTEST_SKIP() << "xdotool is not installed (scripts/setup adds it)";
  }
  std::string run_x(const std::string& command) { return testing::output_of(display, command); }
  std::string window_named(const std::string& title, std::chrono::milliseconds limit = 20s) {
    return testing::window_named(display, title, limit);
  }
  Geometry geometry_of(const std::string& id) { return testing::geometry_of(display, id); }
  // The store the running shell also has open; SQLite keeps the two connections apart.
  std::shared_ptr<storage::StorageDb> store() {
    fs::create_directories(data.path() / "com.tarvo.orbin");
    return *storage::StorageDb::open(data.path() / "com.tarvo.orbin" / "orbin_storage.db");
  }
  std::optional<std::string> saved_state() { return store()->get(kWindowStateKey).value_or(std::nullopt); }

  PrivateDisplay display;
  testing::TempDir data;
};

TEST_F(WindowShellTest, SecondWindowIsOpenedRetitledAndClosed) {
  FixtureRun run(display, data);
  auto titled = run.wait_for("titled");
  ASSERT_EQ(titled.size(), 1u) << run.log();
  EXPECT_EQ(titled[0]["answer"], Json::parse(R"({"ok":null})"));
  EXPECT_EQ(run.wait_for("created")[0]["answer"], Json::parse(R"({"ok":null})"));
  EXPECT_EQ(run.wait_for("createdAgain")[0]["answer"]["err"],
            "Failed to create window 'second': a window with label `second` already exists");
  EXPECT_EQ(run.wait_for("badUrl")[0]["answer"]["err"], "Invalid URL: relative URL without a base");
  std::string bad_label = run.wait_for("badLabel")[0]["answer"].value("err", "");
  EXPECT_TRUE(bad_label.starts_with("Failed to create window 'no spaces': ")) << bad_label;

  EXPECT_FALSE(window_named("Orbin Retitled").empty()) << "the second window carries its new title";
  EXPECT_TRUE(window_named("Orbin Second", 500ms).empty());
  ASSERT_TRUE(store()->put("test.step", "close"));
  auto closed = run.wait_for("closed");
  ASSERT_EQ(closed.size(), 1u) << run.log();
  EXPECT_EQ(closed[0]["answer"], Json::parse(R"({"ok":null})"));
  EXPECT_EQ(settle([&] { return window_named("Orbin Retitled", 0ms); }, std::string()), "");
}

TEST_F(WindowShellTest, MonitorsMatchTheXScreen) {
  FixtureRun run(display, data);
  auto reports = run.wait_for("monitors");
  ASSERT_EQ(reports.size(), 1u) << run.log();
  int width = 0, height = 0;
  std::string root = run_x("xwininfo -root");
  std::sscanf(root.substr(root.find("Width:")).c_str(), "Width: %d", &width);
  std::sscanf(root.substr(root.find("Height:")).c_str(), "Height: %d", &height);
  const Json& monitors = reports[0]["answer"]["ok"];
  ASSERT_EQ(monitors.size(), 1u) << reports[0];
  EXPECT_EQ(monitors[0]["width"], width);
  EXPECT_EQ(monitors[0]["height"], height);
  EXPECT_EQ(monitors[0]["x"], 0);
  EXPECT_EQ(monitors[0]["y"], 0);
  EXPECT_EQ(monitors[0]["scale_factor"], 1.0);
}

TEST_F(WindowShellTest, MainWindowReopensWhereItWasSaved) {
  const Geometry moved{123, 77, 1000, 700};
  {
    FixtureRun run(display, data);
    ASSERT_EQ(run.wait_for("monitors").size(), 1u) << run.log();
    std::string main = window_named("Orbin");
    ASSERT_FALSE(main.empty()) << run.log();
    run_x(fmt::format("xdotool windowmove {} {} {} && xdotool windowsize {} {} {}", main, moved.x, moved.y, main,
                      moved.width, moved.height));
    ASSERT_EQ(settle([&] { return geometry_of(main); }, moved), moved);
    // The page saves the geometry every 200 ms.
    std::optional<std::string> expected = R"({"x":123,"y":77,"width":1000,"height":700,"maximized":false})";
    ASSERT_EQ(settle([&] { return saved_state(); }, expected), expected) << run.log();
  }
  {
    FixtureRun run(display, data);
    ASSERT_EQ(run.wait_for("monitors").size(), 1u) << run.log();
    std::string main = window_named("Orbin");
    ASSERT_FALSE(main.empty());
    EXPECT_EQ(settle([&] { return geometry_of(main); }, moved), moved) << "the same outer size, not a larger one";
  }
}

TEST_F(WindowShellTest, GeometryOnAMissingMonitorFallsBackToTheConfiguredSize) {
  ASSERT_TRUE(store()->put(kWindowStateKey, R"({"x":5000,"y":40,"width":900,"height":650,"maximized":false})"));
  FixtureRun run(display, data);
  ASSERT_EQ(run.wait_for("monitors").size(), 1u) << run.log();
  std::string main = window_named("Orbin");
  ASSERT_FALSE(main.empty());
  Geometry g = geometry_of(main);
  EXPECT_EQ(g.width, 1280);
  EXPECT_EQ(g.height, 800);
  EXPECT_LT(g.x, 1920);
}

TEST_F(WindowShellTest, ThePageSeesEachKeyFirstAndTheMenuFiresOnlyForKeysItLeft) {
  FixtureRun run(display, data);
  ASSERT_EQ(run.wait_for("titled").size(), 1u) << run.log();
  std::string main = window_named("Orbin");
  ASSERT_FALSE(main.empty());
  run_x("xdotool windowfocus --sync " + main);
  struct Chord {
    const char* keys;
    std::vector<std::string> ids;  // the one menu event may carry either id; none when the page takes the key
  };
  const Chord chords[] = {
      {"F9", {"toggle_breakpoint"}},
      {"ctrl+s", {"save"}},
      {"ctrl+p", {}},  // the page takes it with preventDefault: "go_to_file" must not fire
      {"F5", {"start_debugging"}},
      {"ctrl+shift+p", {"command_palette"}},
      {"ctrl+shift+f", {"find_in_files", "search"}},
  };
  std::size_t keys_seen = 0, menus_seen = 0;
  for (const auto& chord : chords) {
    SCOPED_TRACE(chord.keys);
    run_x(std::string("xdotool key --clearmodifiers ") + chord.keys);
    ASSERT_EQ(run.wait_for("key", keys_seen + 1, 10s).size(), keys_seen + 1) << "the page saw the key\n" << run.log();
    if (!chord.ids.empty()) {
      ASSERT_EQ(run.wait_for("menu", menus_seen + 1, 10s).size(), menus_seen + 1) << run.log();
    }
    // A second key or menu event for the same chord would show up here.
    auto menus = run.after("menu", 700ms);
    EXPECT_EQ(run.after("key", 0ms).size(), keys_seen + 1);
    ASSERT_EQ(menus.size(), menus_seen + (chord.ids.empty() ? 0 : 1)) << run.log();
    if (!chord.ids.empty()) {
      std::string detail = menus.back()["detail"];
      EXPECT_NE(std::find(chord.ids.begin(), chord.ids.end(), detail), chord.ids.end()) << detail;
    }
    keys_seen += 1, menus_seen = menus.size();
  }

  // The menu bar's own key, left alone by the page, still opens the bar: a menu pops up.
  auto popups = [&] {
    std::string ids = run_x("xdotool search --onlyvisible --name '^orbin-fixture-shell$' 2>/dev/null");
    return std::count(ids.begin(), ids.end(), '\n');
  };
  auto before = popups();
  run_x("xdotool key --clearmodifiers F10");
  ASSERT_EQ(run.wait_for("key", keys_seen + 1, 10s).size(), keys_seen + 1) << run.log();
  EXPECT_EQ(settle(popups, before + 1), before + 1);
  EXPECT_EQ(run.after("menu", 0ms).size(), menus_seen);
}

TEST_F(WindowShellTest, EditingChordsInATextFieldStayWithThePage) {
  FixtureRun run(display, data);
  ASSERT_EQ(run.wait_for("titled").size(), 1u) << run.log();
  std::string main = window_named("Orbin");
  ASSERT_FALSE(main.empty());
  run_x("xdotool windowfocus --sync " + main);
  // The last text the page reported once it is `expected`, and still after a quiet moment (a
  // second paste or undo by the menu's own Paste and Undo would land in it).
  auto text_settles_at = [&](const std::string& expected) {
    auto deadline = testing::Clock::now() + 15s;
    std::string last;
    while (testing::Clock::now() < deadline) {
      auto texts = run.after("text", 200ms);
      if (!texts.empty()) last = texts.back()["value"];
      if (last == expected) break;
    }
    auto texts = run.after("text", 700ms);
    return texts.empty() ? std::string() : texts.back()["value"].get<std::string>();
  };
  run_x("xdotool type --delay 20 hello");
  ASSERT_EQ(text_settles_at("hello"), "hello") << run.log();
  // Select all, copy, go to the end and paste: the text once more, exactly once.
  run_x("xdotool key --clearmodifiers ctrl+a ctrl+c End ctrl+v");
  EXPECT_EQ(text_settles_at("hellohello"), "hellohello") << run.log();
  // Undo takes back the paste alone.
  run_x("xdotool key --clearmodifiers ctrl+z");
  EXPECT_EQ(text_settles_at("hello"), "hello") << run.log();

  std::vector<std::string> keys;
  for (const auto& k : run.after("key", 0ms)) keys.push_back(k["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "c", "v", "z"})) << "the page saw every editing chord";
  EXPECT_TRUE(run.after("menu", 0ms).empty());
}

}  // namespace
}  // namespace orbin
