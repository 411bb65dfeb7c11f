/*
 * Tests the saved window geometry from the overlap rule and the JSON form up to the restore and
 * the window commands. The restore tests write a state into a real store, run restore_window_state
 * on a fake host and read the host's log of requests. The command tests send calls through the
 * real dispatcher to the same kind of host, with the store placed in the app's state where the
 * commands look for it. Entries in the host's failures map, keyed by operation, make single
 * platform calls fail with a chosen text.
 */
#include "commands/window.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "app/app.hpp"
#include "core/dispatch.hpp"
#include "storage/storage_db.hpp"
#include "support/temp_dir.hpp"
#include "support/window_fake_host.hpp"

namespace orbin {
namespace {

using testing::AnswerBox;
using testing::FakeWindowHost;

// An unnamed monitor at scale 1.0, given as its top left corner and then its size.
MonitorInfo monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  return MonitorInfo{std::nullopt, {x, y}, {w, h}, 1.0};
}

// The cases pin strict limits: x + 100 must lie left of the monitor's right edge, x + width more
// than 100 past its left edge, and y + 50 below its top edge but above its bottom edge. The
// window's height does not rescue it: 60 above the top, 540 of its 600 rows are still on the
// monitor, yet it does not match.
TEST(WindowOverlap, MatchesOnlyWindowsFarEnoughOntoTheMonitor) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* name;
    WindowState state;
    MonitorInfo monitor;
    bool matches;
  };
  // Pairs of rows sit on either side of a limit. With the right edge at 1920 + 1920 = 3840, x =
  // 3740 gives 3740 + 100 = 3840 and fails, while 3739 gives 3839 and matches. In the wrapping
  // row, kMax - 50 + 100 turns into a large negative number, which is left of 1920, and adding the
  // largest u32 width acts like subtracting 1, which leaves a large positive right edge.
  const Case cases[] = {
      {"maximized at -8,-8", {-8, -8, 1936, 1056, true}, monitor(0, 0, 1920, 1080), true},
      {"on a detached second monitor", {1920, 0, 800, 600}, monitor(0, 0, 1920, 1080), false},
      {"60 above the top", {0, 1020, 800, 600}, monitor(0, 1080, 1920, 1080), false},
      {"40 above the top", {0, 1040, 800, 600}, monitor(0, 1080, 1920, 1080), true},
      {"50 above the top", {0, 1030, 800, 600}, monitor(0, 1080, 1920, 1080), false},
      {"left edge 100 from the right edge", {1920 + 1820, 0, 800, 600}, monitor(1920, 0, 1920, 1080), false},
      {"left edge 101 from the right edge", {1920 + 1819, 0, 800, 600}, monitor(1920, 0, 1920, 1080), true},
      {"right edge 100 past the left edge", {0, 0, 100, 600}, monitor(0, 0, 1920, 1080), false},
      {"right edge 101 past the left edge", {0, 0, 101, 600}, monitor(0, 0, 1920, 1080), true},
      {"top edge 50 above the bottom", {0, 1030, 800, 600}, monitor(0, 0, 1920, 1080), false},
      {"top edge 51 above the bottom", {0, 1029, 800, 600}, monitor(0, 0, 1920, 1080), true},
      // x + 100 and x + width wrap past the i32 range; in wider arithmetic this would not match.
      {"sums wrap around",
       {kMax - 50, 0, std::numeric_limits<std::uint32_t>::max(), 600},
       monitor(0, 0, 1920, 1080),
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(overlaps_monitor(c.state, c.monitor), c.matches) << c.name;
}

// Each accepted text must read as the same state, whether it is an object with its keys in another
// order, an object with an unknown key, or an array listing the values as x, y, width, height,
// maximized. A missing or repeated field, a number outside its type's range or a wrong array
// length is an error with exact wording.
TEST(WindowStateJson, ReadsObjectsAndArraysStrictly) {
  struct Case {
    const char* text;
    const char* error;  // null: reads as {1, -2, 3, 4, true}
  };
  // The range rows step just outside each type: -1 for the unsigned width, and 2147483648, one
  // more than the largest i32, for x.
  const Case cases[] = {
      {R"({"x":1,"y":-2,"width":3,"height":4,"maximized":true})", nullptr},
      {R"({"maximized":true,"height":4,"width":3,"y":-2,"x":1,"extra":{"x":9}})", nullptr},
      {R"([1,-2,3,4,true])", nullptr},
      {R"({"x":1,"y":-2,"width":3,"height":4})", "missing field `maximized`"},
      {R"({"x":1,"y":-2,"width":-1,"height":4,"maximized":true})", "invalid value: integer `-1`, expected u32"},
      {R"({"x":2147483648,"y":-2,"width":3,"height":4,"maximized":true})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"x":1,"x":1,"y":-2,"width":3,"height":4,"maximized":true})", "duplicate field `x`"},
      {R"([1,-2,3,4])", "invalid length 4, expected struct WindowState with 5 elements"},
      {R"([1,-2,3,4,true,5])", "invalid length 6, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct WindowState"},
      {R"({"x":1,)", "the saved window state is not JSON"},
  };
  for (const auto& c : cases) {
    auto state = parse_window_state(c.text);
    if (c.error) {
      ASSERT_FALSE(state) << c.text;
      EXPECT_EQ(state.error(), c.error) << c.text;
    } else {
      ASSERT_TRUE(state) << c.text << ": " << state.error();
      // Writing the state back gives one compact form with a fixed key order, whatever form was
      // read, so this single string checks all five values.
      EXPECT_EQ(window_state_json(*state), R"({"x":1,"y":-2,"width":3,"height":4,"maximized":true})");
    }
  }
}

// A real store in a folder of its own; the connection closes before the folder goes.
struct TempStore {
  testing::TempDir dir;
  std::shared_ptr<storage::StorageDb> db = *storage::StorageDb::open(dir.path() / "orbin_storage.db");
};

// Restores into a fake "main" window with two 1920x1080 monitors side by side, together covering x
// 0 to 3839.
class WindowRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.windows["main"] = {};
    host.monitor_list = {monitor(0, 0, 1920, 1080), monitor(1920, 0, 1920, 1080)};
  }
  void save(const std::string& json) { ASSERT_TRUE(store.db->put(kWindowStateKey, json)); }
  void restore() { restore_window_state(host, "main", *store.db); }

  FakeWindowHost host;
  TempStore store;
};

TEST_F(WindowRestoreTest, AppliesSizeThenPositionThenMaximize) {
  // x = 2000 lies on the second monitor only, so the restore has to look past the first one in the
  // list.
  save(R"({"x":2000,"y":10,"width":1200,"height":800,"maximized":true})");
  restore();
  EXPECT_EQ(host.log, (std::vector<std::string>{"size 1200x800", "position 2000,10", "maximize"}));
  // Replaces the state under the same key, this time in the array form. With maximized false, no
  // maximize request follows.
  save(R"([-8,-8,1936,1056,false])");
  host.log.clear();
  restore();
  EXPECT_EQ(host.log, (std::vector<std::string>{"size 1936x1056", "position -8,-8"}));
}

TEST_F(WindowRestoreTest, LeavesTheWindowAloneWhenNothingUsableIsSaved) {
  struct Case {
    const char* name;
    std::optional<std::string> saved;
    const char* monitors_fail;
  };
  const Case cases[] = {
      {"nothing saved", std::nullopt, nullptr},
      {"not a state", R"({"x":1,"y":1,"width":-1,"height":1,"maximized":false})", nullptr},
      {"missing maximized", R"({"x":1,"y":1,"width":800,"height":600})", nullptr},
      {"on no attached monitor", R"({"x":3840,"y":0,"width":800,"height":600,"maximized":false})", nullptr},
      {"monitors unavailable", R"({"x":0,"y":0,"width":800,"height":600,"maximized":false})", "no display"},
  };
  for (const auto& c : cases) {
    // A new store for each case, so that a state saved by an earlier row cannot stand in for
    // "nothing saved".
    TempStore fresh;
    if (c.saved) {
      ASSERT_TRUE(fresh.db->put(kWindowStateKey, *c.saved));
    }
    host.failures.clear();
    if (c.monitors_fail) host.failures["monitors"] = c.monitors_fail;
    host.log.clear();
    restore_window_state(host, "main", *fresh.db);
    // An empty log means that no request was even attempted, since the fake also logs the size and
    // position requests it refuses.
    EXPECT_TRUE(host.log.empty()) << c.name;
  }
}

TEST_F(WindowRestoreTest, EachRefusedRequestIsPassedOver) {
  save(R"({"x":5,"y":6,"width":700,"height":500,"maximized":true})");
  // Both geometry requests fail, yet the log still lists them because it records attempts. The
  // maximize after them must still take effect.
  host.failures = {{"set_outer_size", "no"}, {"set_outer_position", "no"}};
  restore();
  EXPECT_EQ(host.log, (std::vector<std::string>{"size 700x500", "position 5,6", "maximize"}));
  EXPECT_TRUE(host.windows["main"].maximized);
}

// The window commands through the real dispatcher, with the fake's windows.
class WindowCommandTest : public ::testing::Test {
 protected:
  // The commands find the store through app.state, so it is managed before any call. The window
  // starts maximized at -8,-8 with no normal frame known, so a save falls back to this present
  // frame until a test sets one.
  void SetUp() override {
    app.state.manage(store.db);
    host.windows["main"] = {"Orbin", {-8, -8}, {1936, 1056}, true, false, {}, std::nullopt};
  }
  // Sends one command through a new dispatcher and waits for its answer while that dispatcher is
  // still alive. Without a handle the call uses the fake's windows; passing &app.handle runs the
  // same command on a platform that has no window system.
  testing::Answer call(const std::string& name, Json args, AppHandle* handle = nullptr) {
    Dispatcher dispatcher(command_registry(), handle ? *handle : windowed);
    auto box = std::make_shared<AnswerBox>();
    auto c = testing::make_call(name, std::move(args), box);
    EXPECT_TRUE(dispatcher.dispatch(c)) << name;
    return box->wait();
  }

  TempStore store;
  testing::TestApp app;
  FakeWindowHost host;
  testing::WindowedAppHandle windowed{app, host};
};

TEST_F(WindowCommandTest, MissingWindowsAreNamedInEachCommandsWording) {
  struct Case {
    const char* name;
    Json args;
    const char* error;
  };
  // The save command's message starts with a small "window", the other two with a capital one, and
  // the comparison is exact.
  const Case cases[] = {
      {"close_window", {{"label", "nope"}}, "Window 'nope' not found"},
      {"set_window_title", {{"label", "nope"}, {"title", "t"}}, "Window 'nope' not found"},
      {"save_window_state", {{"label", "nope"}}, "window 'nope' not found"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.name, c.args);
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.text, c.error) << c.name;
    // A platform without windows has no window of any label either.
    EXPECT_EQ(call(c.name, c.args, &app.handle).text, c.error) << c.name;
  }
}

TEST_F(WindowCommandTest, CloseAndRetitleGoThroughThePlatform) {
  host.windows["second"] = {};
  // A command without a result answers the JSON text null, so "null" here means success.
  EXPECT_EQ(call("set_window_title", {{"label", "second"}, {"title", "Zweites Fenster"}}).text, "null");
  EXPECT_EQ(host.windows["second"].title, "Zweites Fenster");
  EXPECT_EQ(call("close_window", {{"label", "second"}}).text, "null");
  EXPECT_FALSE(host.exists("second"));

  // The platform's own text is kept and follows a prefix that names the action and the label.
  host.failures = {{"close", "the window is busy"}, {"set_title", "title refused"}};
  EXPECT_EQ(call("close_window", {{"label", "main"}}).text, "Failed to close window 'main': the window is busy");
  EXPECT_EQ(call("set_window_title", {{"label", "main"}, {"title", "x"}}).text,
            "Failed to set title for 'main': title refused");
}

TEST_F(WindowCommandTest, MonitorsAnswerTheirRecordsInOrder) {
  // The second monitor has no name and lies up and to the left of the first, so the answer must
  // carry a null name and negative coordinates.
  host.monitor_list = {MonitorInfo{"DP-1", {0, 0}, {1920, 1080}, 1.0},
                       MonitorInfo{std::nullopt, {-2560, -200}, {2560, 1440}, 2.0}};
  auto answer = call("get_monitors", Json::object());
  EXPECT_EQ(answer.text, R"([{"name":"DP-1","width":1920,"height":1080,"x":0,"y":0,"scale_factor":1.0},)"
                         R"({"name":null,"width":2560,"height":1440,"x":-2560,"y":-200,"scale_factor":2.0}])");
  host.failures = {{"monitors", "display closed"}};
  EXPECT_EQ(call("get_monitors", Json::object()).text, "Failed to get monitors: display closed");
  // With no window system at all, the reason changes but the command's prefix stays the same.
  EXPECT_EQ(call("get_monitors", Json::object(), &app.handle).text,
            "Failed to get monitors: no window system on this platform");
}

TEST_F(WindowCommandTest, SaveWritesCompactStateThatTheRestoreReads) {
  EXPECT_EQ(call("save_window_state", {{"label", "main"}}).text, "null");
  EXPECT_EQ(store.db->get(kWindowStateKey).value(), R"({"x":-8,"y":-8,"width":1936,"height":1056,"maximized":true})");

  // A failed maximized read counts as not maximized.
  host.failures = {{"is_maximized", "unknown"}};
  EXPECT_EQ(call("save_window_state", {{"label", "main"}}).text, "null");
  EXPECT_EQ(store.db->get(kWindowStateKey).value(), R"({"x":-8,"y":-8,"width":1936,"height":1056,"maximized":false})");

  // The window is reset to defaults first, so the values checked below can only come from the
  // store. The monitor has to be listed, or the restore would find no overlap and leave the window
  // alone.
  host.monitor_list = {monitor(0, 0, 1920, 1080)};
  host.windows["main"] = {};
  restore_window_state(host, "main", *store.db);
  EXPECT_EQ(host.windows["main"].position.x, -8);
  EXPECT_EQ(host.windows["main"].size.width, 1936u);
  EXPECT_FALSE(host.windows["main"].maximized);
}

// A maximized window is saved with the frame it goes back to, so a restart's un-maximize gives
// that size; without one known, or when it cannot be read, with its present frame.
TEST_F(WindowCommandTest, SaveKeepsTheNormalFrameOfAMaximizedWindow) {
  // Only the frame is swapped for the normal one; the saved flag stays true, so a restore still
  // maximizes.
  host.windows["main"].normal = NormalFrame{{120, 90}, {1280, 720}};
  EXPECT_EQ(call("save_window_state", {{"label", "main"}}).text, "null");
  EXPECT_EQ(store.db->get(kWindowStateKey).value(), R"({"x":120,"y":90,"width":1280,"height":720,"maximized":true})");

  // The window still has its normal frame, but reading it now fails. The save succeeds all the
  // same and writes the present frame, -8,-8 and 1936x1056.
  host.failures = {{"normal_frame", "unknown"}};
  EXPECT_EQ(call("save_window_state", {{"label", "main"}}).text, "null");
  EXPECT_EQ(store.db->get(kWindowStateKey).value(), R"({"x":-8,"y":-8,"width":1936,"height":1056,"maximized":true})");

  // Not maximized, the present frame is the normal one.
  host.failures.clear();
  // The normal frame of 120,90 is still set and readable again, so the saved 300,200 shows that it
  // is ignored for a window that is not maximized.
  host.windows["main"].maximized = false;
  host.windows["main"].position = {300, 200};
  EXPECT_EQ(call("save_window_state", {{"label", "main"}}).text, "null");
  EXPECT_EQ(store.db->get(kWindowStateKey).value(),
            R"({"x":300,"y":200,"width":1936,"height":1056,"maximized":false})");
}

// Unlike the other commands, saving puts no prefix before the platform's text. An unreadable
// position or size fails the whole save, whereas an unreadable maximized flag or normal frame only
// falls back.
TEST_F(WindowCommandTest, SaveAnswersTheBarePlatformText) {
  host.failures = {{"outer_position", "position unknown"}};
  EXPECT_EQ(call("save_window_state", {{"label", "main"}}).text, "position unknown");
  // Assigning replaces the whole map, so the position can be read again and the size is the only
  // failure.
  host.failures = {{"outer_size", "size unknown"}};
  EXPECT_EQ(call("save_window_state", {{"label", "main"}}).text, "size unknown");
  EXPECT_EQ(store.db->get(kWindowStateKey).value(), std::nullopt) << "nothing was written";
}

TEST_F(WindowCommandTest, CreateParsesTheUrlAndLeavesTheLabelToThePlatform) {
  struct Case {
    Json args;
    const char* answer;
    const char* logged;  // null: nothing created
  };
  // The rows share one host and their order matters: the last is refused because the first already
  // created "second". A missing or null url opens the app's own page. A full url is normalized
  // before it reaches the platform: scheme and host become lower case, and /a/../b becomes /b.
  const Case cases[] = {
      {{{"label", "second"}, {"title", "Two"}}, "null", "create second <app>"},
      {{{"label", "third"}, {"title", "Three"}, {"url", nullptr}}, "null", "create third <app>"},
      {{{"label", "docs"}, {"title", "D"}, {"url", "HTTPS://Example.COM/a/../b"}},
       "null",
       "create docs https://example.com/b"},
      {{{"label", "rel"}, {"title", "R"}, {"url", "index.html"}}, "Invalid URL: relative URL without a base", nullptr},
      {{{"label", "second"}, {"title", "Again"}},
       "Failed to create window 'second': a window with label `second` already exists",
       nullptr},
  };
  for (const auto& c : cases) {
    // Clears only the log, not the windows, so each row sees its own request while the labels stay
    // taken.
    host.log.clear();
    EXPECT_EQ(call("create_window", c.args).text, c.answer) << c.args;
    EXPECT_EQ(host.log, c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{}) << c.args;
  }
  EXPECT_EQ(host.windows["docs"].title, "D");
  EXPECT_EQ(call("create_window", {{"label", "x"}, {"title", "X"}}, &app.handle).text,
            "Failed to create window 'x': no window system on this platform");
}

}  // namespace
}  // namespace orbin
