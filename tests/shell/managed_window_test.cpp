// The real shell under a real window manager (openbox, on the test's own X server), which
// frames, places and focuses the window as a user's desktop does: the window keeps its size and
// place across starts, and the web view's own menu offers nothing that leaves the page.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "commands/window.hpp"
#include "commands/window_shell_support.hpp"
#include "core/json.hpp"
#include "shell/window_manager.hpp"
#include "storage/storage_db.hpp"
#include "support/build_paths.hpp"

namespace orbin {
namespace {

using testing::Geometry;
using testing::PrivateDisplay;
using testing::ShellRun;
using testing::WindowManager;

constexpr auto kReportWait = std::chrono::seconds(60);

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
// size and place at every start. (Ten starts: one takes well over a second here, and a window
// that grows does so from the second start on.)
TEST(ManagedWindow, RestartsKeepTheSameSizeAndPlace) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  testing::TempDir data;
  WindowManager manager(display, data);
  ASSERT_TRUE(manager.running()) << "the window manager did not start";
  std::optional<Geometry> first;
  for (int start = 1; start <= 10; ++start) {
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

}  // namespace
}  // namespace orbin
