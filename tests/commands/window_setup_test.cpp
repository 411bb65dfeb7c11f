/*
 * Runs setup_app against a fake window host and checks the order of its requests and what it
 * leaves behind. The fixture points XDG_DATA_HOME at a temp folder, so the store that setup_app
 * opens lands there, and a test can put a saved geometry into the same database first. The host's
 * log then shows restored geometry ahead of "show main", with "menu" last.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/app.hpp"
#include "commands/window.hpp"
#include "storage/storage_db.hpp"
#include "support/temp_dir.hpp"
#include "support/window_fake_host.hpp"

namespace orbin {
namespace {

namespace fs = std::filesystem;

// The setup step against the fake's windows, with its data folder under a temp folder.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path();
    // Copied into a string because the setenv below may invalidate the pointer from getenv. Left
    // empty when the variable was unset, which tells TearDown to unset it again.
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved_xdg = old;
    setenv("XDG_DATA_HOME", root.c_str(), 1);
    host.windows["main"] = {};
    host.monitor_list = {MonitorInfo{std::nullopt, {0, 0}, {1920, 1080}, 1.0}};
  }
  void TearDown() override {
    if (saved_xdg)
      setenv("XDG_DATA_HOME", saved_xdg->c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
  }

  // Call it before setup_app, which reads the state once at start. A failing ASSERT here leaves
  // only this helper, not the calling test.
  void save_state(const std::string& json) {
    fs::create_directories(root / "com.tarvo.orbin");
    auto db = storage::StorageDb::open(root / "com.tarvo.orbin" / "orbin_storage.db");
    ASSERT_TRUE(db && (*db)->put(kWindowStateKey, json));
  }

  testing::TempDir tmp;
  fs::path root;
  std::optional<std::string> saved_xdg;
  testing::TestApp app;
  testing::FakeWindowHost host;
  testing::WindowedAppHandle windowed{app, host};
};

TEST_F(SetupTest, FirstStartShowsTheWindowAsConfiguredAndInstallsTheMenu) {
  ASSERT_TRUE(setup_app(windowed));
  EXPECT_EQ(host.log, (std::vector<std::string>{"show main", "menu"}));
  EXPECT_TRUE(fs::is_regular_file(root / "com.tarvo.orbin" / "orbin_storage.db"));
  EXPECT_NE(app.state.try_get<storage::StorageDb>(), nullptr);
  ASSERT_EQ(host.menus.size(), 1u);
  EXPECT_EQ(host.menus[0].submenus.size(), 9u);
}

TEST_F(SetupTest, SavedGeometryIsRestoredBeforeTheWindowIsShown) {
  save_state(R"({"x":-8,"y":-8,"width":1936,"height":1056,"maximized":true})");
  ASSERT_TRUE(setup_app(windowed));
  EXPECT_EQ(host.log, (std::vector<std::string>{"size 1936x1056", "position -8,-8", "maximize", "show main", "menu"}));
}

TEST_F(SetupTest, GeometryOnADetachedMonitorKeepsTheConfiguredPlace) {
  // The only monitor covers x 0 to 1919, so a window at 1920 starts just past it and no size or
  // position request is logged.
  save_state(R"({"x":1920,"y":0,"width":1200,"height":800,"maximized":false})");
  ASSERT_TRUE(setup_app(windowed));
  EXPECT_EQ(host.log, (std::vector<std::string>{"show main", "menu"}));
}

TEST_F(SetupTest, AMenuFailureIsTheStepsErrorAfterTheWindowAndStore) {
  host.failures = {{"set_menu", "menu bar refused"}};
  auto result = setup_app(windowed);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "menu bar refused");
  // The earlier steps are not rolled back when the menu is refused.
  EXPECT_TRUE(host.windows["main"].shown);
  EXPECT_NE(app.state.try_get<storage::StorageDb>(), nullptr);
}

TEST_F(SetupTest, WithoutAMainWindowOnlyTheMenuIsInstalled) {
  host.windows.clear();
  ASSERT_TRUE(setup_app(windowed));
  EXPECT_EQ(host.log, (std::vector<std::string>{"menu"}));
}

}  // namespace
}  // namespace orbin
