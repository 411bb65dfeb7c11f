// The real shell under a real window manager (openbox, on the test's own X server), which
// frames, places and focuses the window as a user's desktop does: the window keeps its size and
// place across starts, and the web view's own menu offers nothing that leaves the page.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/window.hpp"
#include "core/json.hpp"
#include "shell/window_manager.hpp"
#include "storage/storage_db.hpp"
#include "support/build_paths.hpp"
#include "support/window_shell_support.hpp"

namespace orbin {
namespace {

using testing::Geometry;
using testing::PrivateDisplay;
using testing::ShellRun;
using testing::WindowManager;

constexpr auto kReportWait = std::chrono::seconds(60);

// Each test's own X server with the window manager running on it.
class ManagedWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    ASSERT_TRUE(manager.running()) << "the window manager did not start: " << manager.log();
  }
  PrivateDisplay display;
  testing::TempDir data;
  WindowManager manager{display, data};
};

std::optional<Geometry> saved_geometry(const testing::TempDir& data) {
  auto store = storage::StorageDb::open(data.path() / "com.tarvo.orbin" / "orbin_storage.db");
  if (!store) return std::nullopt;
  auto saved = (*store)->get(kWindowStateKey);
  if (!saved || !*saved) return std::nullopt;
  auto state = parse_window_state(**saved);
  if (!state) return std::nullopt;
  return Geometry{state->x, state->y, static_cast<int>(state->width), static_cast<int>(state->height)};
}

// Each start restores what the one before saved, and saves it again unchanged: the same frame,
// size and place at every one of twenty starts (a window that grows does so from the second).
TEST_F(ManagedWindow, RestartsKeepTheSameSizeAndPlace) {
  std::optional<Geometry> first;
  for (int start = 1; start <= 20; ++start) {
    SCOPED_TRACE(fmt::format("start {}", start));
    ShellRun run(display, data, build_paths::fixture_shell, {"fixture/geometry.html"});
    ASSERT_EQ(run.wait_for("geometry", 1, kReportWait).size(), 1u) << run.log();
    std::string id = testing::window_named(display, "Orbin");
    ASSERT_FALSE(id.empty()) << run.log();
    auto frame = [&] { return testing::frame_of(display, id); };
    Geometry seen = first ? testing::settle(frame, *first) : frame();
    if (!first) {
      // The first start's place is the window manager's: wait for it to stand still.
      for (Geometry before{}; !(seen == before);) {
        before = seen;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        seen = frame();
      }
      first = seen;
    }
    EXPECT_EQ(seen, *first);
    // The frame is what is saved, so the next start asks for no more than this one had.
    EXPECT_EQ(testing::settle([&] { return saved_geometry(data); }, std::optional<Geometry>(seen)),
              std::optional<Geometry>(seen));
  }
  EXPECT_GT(first->width, 1280) << "the window manager drew no frame";
}

std::string file_uri(const std::filesystem::path& path) { return "file://" + path.string(); }

// The open file follows the disk, with and without edits, and the safe answer is the default;
// Save As of a file that is not UTF-8 writes its bytes; menu Find takes what is typed next.
TEST_F(ManagedWindow, TheViewFollowsTheDiskAndSaveAsKeepsTheBytes) {
  const std::filesystem::path root = data.path() / "project";
  for (const char* name : {"clean.txt", "edited.txt", "gone-clean.txt", "gone-edited.txt"})
    data.write("project/" + std::string(name), "one\n");
  std::string long_text;
  for (int i = 1; i <= 2000; ++i) long_text += "line " + std::to_string(i) + "\n";
  data.write("project/long.txt", long_text);
  const std::string latin1 = "caf\xE9 na\xEFve \xFF\xFE end\r\nsecond line\n";
  data.write("project/latin1.txt", latin1);
  data.write("outside/far.txt", "far\n");
  const std::string far = data.at("outside/far.txt");
  ShellRun run(display, data, build_paths::fixture_shell,
               {"fixture/workbench.html?scenario=disk&far=" + far + "&folder=" + file_uri(root)});

  // The Save As dialog: its name field takes the copy's whole path.
  ASSERT_EQ(run.wait_for("save-as-opening", 1, kReportWait).size(), 1u) << run.log();
  std::string dialog = testing::window_named(display, "Save As");
  ASSERT_FALSE(dialog.empty()) << run.log();
  const std::string copy = (root / "latin1-copy.txt").string();
  ASSERT_TRUE(testing::xdotool(display, "xdotool windowactivate --sync " + dialog +
                                            " && sleep 0.3 && xdotool key ctrl+a" + " && xdotool type --delay 5 " +
                                            copy + " && xdotool key Return"))
      << run.log();

  // The Open File dialog: a typed path opens its location field.
  ASSERT_EQ(run.wait_for("open-file-opening", 1, kReportWait).size(), 1u) << run.log();
  std::string chooser = testing::window_named(display, "Open File");
  ASSERT_FALSE(chooser.empty()) << run.log();
  ASSERT_TRUE(testing::xdotool(display, "xdotool windowactivate --sync " + chooser +
                                            " && sleep 0.3 && xdotool type --delay 5 " + far +
                                            " && sleep 0.3 && xdotool key Return"))
      << run.log();

  // Menu Find, then typing: the keys go to the find field, not into the file.
  ASSERT_EQ(run.wait_for("find-opened", 1, kReportWait).size(), 1u) << run.log();
  std::string main = testing::window_of(display, run.pid());
  ASSERT_FALSE(main.empty()) << run.log();
  ASSERT_TRUE(
      testing::xdotool(display, "xdotool windowactivate --sync " + main + " && xdotool type --delay 20 needle"));

  auto reports = run.wait_for("disk", 1, kReportWait);
  ASSERT_EQ(reports.size(), 1u) << run.log();
  const Json& r = reports[0];
  SCOPED_TRACE(r.dump());

  // Without edits it reads the file again; with edits it asks, and keeps them when told.
  EXPECT_EQ(r["clean"], Json::parse(R"({"reloaded":true,"modified":false,"note":false})"));
  const Json& e = r["edited"];
  EXPECT_EQ(e["note"], true);
  EXPECT_EQ(e["text"], "mine\n");
  EXPECT_EQ(e["kept"], Json::parse(R"({"note":false,"text":"mine\n","modified":true})"));
  EXPECT_EQ(e["prompt"], "edited.txt changed on disk since it was opened or last saved. Overwrite it?");
  EXPECT_EQ(e["promptDefault"], "Cancel");
  EXPECT_EQ(e["diskAfterCancel"], "theirs\n");
  EXPECT_EQ(e["reloaded"], Json::parse(R"({"text":"theirs again\n","modified":false})"));

  // Gone from disk: marked; a save asks before it makes the file again.
  EXPECT_EQ(r["goneClean"]["marked"], true);
  EXPECT_EQ(r["goneClean"]["status"], (root / "gone-clean.txt").string() + " was deleted on disk");
  EXPECT_EQ(r["goneClean"]["text"], "one\n");
  const Json& g = r["goneEdited"];
  EXPECT_EQ(g["marked"], true);
  EXPECT_EQ(g["prompt"], "gone-edited.txt was deleted on disk. Save it again?");
  EXPECT_EQ(g["promptDefault"], "Cancel");
  EXPECT_EQ(g["existsAfterCancel"], false);
  EXPECT_EQ(g["diskAfterSave"], "still wanted\n");

  // The status bar's advice is what Save As does: the copy holds the file's own bytes.
  EXPECT_NE(r["latin1"]["status"].get<std::string>().find("Save As writes a copy of its bytes"), std::string::npos);
  EXPECT_EQ(r["latin1"]["shown"], copy);
  EXPECT_EQ(testing::read_whole_file(copy), latin1);

  EXPECT_EQ(r["far"], Json::parse(R"({"reloaded":true})"));
  EXPECT_EQ(r["places"], Json::parse(R"({"scrolledAway":true,"other":{"line":1,"scrollTop":0},"back":{"line":1500}})"));
  EXPECT_EQ(r["find"], Json::parse(R"({"typed":"needle","text":"rewritten\n"})"));
}

// A right-click offers no Back, Forward, Stop, Reload or Inspect Element (a text field keeps its
// editing items); a reload the page did not start asks about the unsaved edit, and the page's
// shell ends before the page goes.
TEST_F(ManagedWindow, NothingLeavesThePageUnasked) {
  data.write("project/a.txt", "a\n");
  const std::string go = data.at("go");
  ShellRun run(
      display, data, build_paths::fixture_shell,
      {"fixture/workbench.html?scenario=navigation&go=" + go + "&folder=" + file_uri(data.path() / "project")});
  auto targets = run.wait_for("targets", 1, kReportWait);
  ASSERT_EQ(targets.size(), 1u) << run.log();
  const int pid = targets[0].value("pid", 0);
  ASSERT_GT(pid, 0);
  std::string main = testing::window_of(display, run.pid());
  ASSERT_FALSE(main.empty()) << run.log();
  const Geometry client = testing::client_of(display, main);

  // The page's view starts below the menu bar.
  const int view_top = client.y + client.height - targets[0].value("viewHeight", 0);
  std::vector<Json> menus;
  auto right_click = [&](const Json& at) {
    int x = client.x + at.value("x", 0), y = view_top + at.value("y", 0);
    ASSERT_TRUE(testing::xdotool(display, fmt::format("xdotool mousemove --sync {} {} click 3", x, y)));
    // The shell names the items of each menu it would show, in order: this click's is the next.
    std::size_t skip = menus.size();
    ASSERT_TRUE(run.wait_line([&](const std::string& line) {
      if (!line.starts_with("orbin-context-menu ") || skip-- > 0) return false;
      menus.push_back(Json::parse(line.substr(19)));
      return true;
    })) << run.log();
    testing::xdotool(display, "xdotool key Escape");
  };
  right_click(targets[0]["sidebar"]);
  right_click(targets[0]["field"]);
  ASSERT_EQ(menus.size(), 2u) << run.log();
  EXPECT_EQ(menus[0], Json::array()) << "no menu at all where nothing is edited";
  std::vector<std::string> field(menus[1].begin(), menus[1].end());
  EXPECT_NE(std::find(field.begin(), field.end(), "paste"), field.end()) << menus[1] << run.log();
  EXPECT_NE(std::find(field.begin(), field.end(), "select_all"), field.end()) << menus[1];

  data.write("go.1", "");
  auto asked = run.wait_for("reload-asked", 1, kReportWait);
  ASSERT_EQ(asked.size(), 1u) << run.log();
  EXPECT_EQ(asked[0]["prompt"], "a.txt has unsaved changes. Save them before reloading the page?");
  auto reloaded = run.wait_for("reloaded", 1, kReportWait);
  ASSERT_EQ(reloaded.size(), 1u) << run.log();
  EXPECT_EQ(reloaded[0]["disk"], "a\n");
  // The shell the page started is gone.
  EXPECT_FALSE(testing::settle([&] { return testing::process_running(pid); }, false));
}

}  // namespace
}  // namespace orbin
