// The window commands, the geometry restore and the native menu in the real shell: the test
// build of the editor runs its window fixture page on an X server of the test's own (Xvfb,
// no window manager, so that other tests' windows neither match the searches nor take the
// keyboard focus), and the windows are looked at and driven with xdotool.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "commands/storage.hpp"
#include "commands/window.hpp"
#include "core/json.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace orbin {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// An Xvfb of its own on a free display number, ended with the test.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    platform::SpawnSpec spec;
    spec.program = "Xvfb";
    spec.args = {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
    spec.stderr_mode = platform::Stdio::Null;
    auto spawned = platform::spawn(spec);
    if (!spawned) return;
    server_ = std::move(*spawned);
    // The server writes the number it took once it accepts clients.
    std::string number;
    char c;
    pollfd p{server_.stdout_pipe.get(), POLLIN, 0};
    while (poll(&p, 1, 10000) > 0 && read(p.fd, &c, 1) == 1 && c != '\n') number += c;
    if (!number.empty()) name_ = ":" + number;
  }
  ~PrivateDisplay() {
    if (!server_.child) return;
    (void)server_.child->send_signal(SIGTERM);
    if (auto st = server_.child->wait_for(5s); !st || !*st) (void)server_.child->kill();
  }
  // ":N", or empty when no server could be started.
  const std::string& name() const { return name_; }

 private:
  platform::Spawned server_;
  std::string name_;
};

PrivateDisplay* g_display = nullptr;

// Standard output of a short command; empty when it fails.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(("export DISPLAY=" + g_display->name() + "; " + command).c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    if (pclose(pipe) != 0) out.clear();
  }
  return out;
}

// The id of the visible window with exactly this title, waiting up to `limit` for it.
std::string window_named(const std::string& title, std::chrono::milliseconds limit = 20s) {
  auto deadline = Clock::now() + limit;
  do {
    std::string ids = output_of("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
    if (!ids.empty()) return ids.substr(0, ids.find('\n'));
    std::this_thread::sleep_for(100ms);
  } while (Clock::now() < deadline);
  return {};
}

struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
  bool operator==(const Geometry&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Geometry& g) {
  return os << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

Geometry geometry_of(const std::string& id) {
  Geometry g;
  std::string text = output_of("xdotool getwindowgeometry --shell " + id);
  std::sscanf(text.c_str(), "WINDOW=%*d X=%d Y=%d WIDTH=%d HEIGHT=%d", &g.x, &g.y, &g.width, &g.height);
  return g;
}

// Waits until `read` gives `expected` (or the time is up) and answers the last value read.
template <class F>
auto settle(F read, const decltype(read())& expected, std::chrono::milliseconds limit = 10s) {
  auto deadline = Clock::now() + limit;
  auto value = read();
  while (!(value == expected) && Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    value = read();
  }
  return value;
}

// One run of the test shell on the window fixture page, with its data folder.
class FixtureRun {
 public:
  explicit FixtureRun(const testing::TempDir& data) {
    platform::SpawnSpec spec;
    spec.program = ORBIN_FIXTURE_SHELL_PATH;
    spec.args = {"fixture/windows.html"};
    spec.env = {{"XDG_DATA_HOME", data.str()},
                {"DISPLAY", g_display->name()},
                {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                {"NO_AT_BRIDGE", "1"}};
    spec.stdout_mode = platform::Stdio::Null;
    auto spawned = platform::spawn(spec);
    if (!spawned) throw std::runtime_error(spawned.error());
    spawned_ = std::move(*spawned);
  }
  ~FixtureRun() {
    (void)spawned_.child->send_signal(SIGTERM);
    if (auto st = spawned_.child->wait_for(10s); !st || !*st) (void)spawned_.child->kill();
  }

  // The reports of `kind` once there are at least `count` (fewer when the time is up).
  std::vector<Json> wait_for(const std::string& kind, std::size_t count = 1, std::chrono::milliseconds limit = 60s) {
    auto deadline = Clock::now() + limit;
    while (of_kind(kind).size() < count && Clock::now() < deadline) read_some(deadline);
    return of_kind(kind);
  }
  // Everything reported so far, after reading for `quiet` more.
  std::vector<Json> after(const std::string& kind, std::chrono::milliseconds quiet) {
    auto deadline = Clock::now() + quiet;
    while (Clock::now() < deadline) read_some(deadline);
    return of_kind(kind);
  }
  const std::string& log() const { return log_; }

 private:
  std::vector<Json> of_kind(const std::string& kind) const {
    std::vector<Json> out;
    for (const auto& r : reports_)
      if (r.value("kind", "") == kind) out.push_back(r);
    return out;
  }
  void read_some(Clock::time_point deadline) {
    pollfd p{spawned_.stderr_pipe.get(), POLLIN, 0};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (poll(&p, 1, static_cast<int>(std::max<long>(ms, 1))) <= 0) return;
    char chunk[65536];
    ssize_t n = read(p.fd, chunk, sizeof chunk);
    if (n <= 0) {
      std::this_thread::sleep_until(deadline);
      return;
    }
    pending_.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos; pending_.erase(0, nl + 1)) {
      std::string line = pending_.substr(0, nl);
      log_ += line + "\n";
      if (auto at = line.find("ORBIN-REPORT "); at != std::string::npos) {
        Json report = Json::parse(line.substr(at + 13), nullptr, false);
        if (report.is_object()) reports_.push_back(std::move(report));
      }
    }
  }

  platform::Spawned spawned_;
  std::vector<Json> reports_;
  std::string pending_;
  std::string log_;
};

class WindowShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (display.name().empty()) GTEST_SKIP() << "no Xvfb could be started (scripts/setup installs it)";
    g_display = &display;
    if (output_of("command -v xdotool").empty()) GTEST_SKIP() << "xdotool is not installed (scripts/setup adds it)";
  }
  void TearDown() override { g_display = nullptr; }
  // The store the running shell also has open; SQLite keeps the two connections apart.
  std::shared_ptr<StorageDb> store() {
    fs::create_directories(data.path() / "com.tarvo.orbin");
    return *StorageDb::open(data.path() / "com.tarvo.orbin" / "orbin_storage.db");
  }
  std::optional<std::string> saved_state() { return store()->get(kWindowStateKey).value_or(std::nullopt); }

  PrivateDisplay display;
  testing::TempDir data;
};

TEST_F(WindowShellTest, SecondWindowIsOpenedRetitledAndClosed) {
  FixtureRun run(data);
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
  EXPECT_EQ(settle([] { return window_named("Orbin Retitled", 0ms); }, std::string()), "");
}

TEST_F(WindowShellTest, MonitorsMatchTheXScreen) {
  FixtureRun run(data);
  auto reports = run.wait_for("monitors");
  ASSERT_EQ(reports.size(), 1u) << run.log();
  int width = 0, height = 0;
  std::string root = output_of("xwininfo -root");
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
    FixtureRun run(data);
    ASSERT_EQ(run.wait_for("monitors").size(), 1u) << run.log();
    std::string main = window_named("Orbin");
    ASSERT_FALSE(main.empty()) << run.log();
    output_of(fmt::format("xdotool windowmove {} {} {} && xdotool windowsize {} {} {}", main, moved.x, moved.y, main,
                          moved.width, moved.height));
    ASSERT_EQ(settle([&] { return geometry_of(main); }, moved), moved);
    // The page saves the geometry every 200 ms.
    std::optional<std::string> expected = R"({"x":123,"y":77,"width":1000,"height":700,"maximized":false})";
    ASSERT_EQ(settle([&] { return saved_state(); }, expected), expected) << run.log();
  }
  {
    FixtureRun run(data);
    ASSERT_EQ(run.wait_for("monitors").size(), 1u) << run.log();
    std::string main = window_named("Orbin");
    ASSERT_FALSE(main.empty());
    EXPECT_EQ(settle([&] { return geometry_of(main); }, moved), moved) << "the same outer size, not a larger one";
  }
}

TEST_F(WindowShellTest, GeometryOnAMissingMonitorFallsBackToTheConfiguredSize) {
  ASSERT_TRUE(store()->put(kWindowStateKey, R"({"x":5000,"y":40,"width":900,"height":650,"maximized":false})"));
  FixtureRun run(data);
  ASSERT_EQ(run.wait_for("monitors").size(), 1u) << run.log();
  std::string main = window_named("Orbin");
  ASSERT_FALSE(main.empty());
  Geometry g = geometry_of(main);
  EXPECT_EQ(g.width, 1280);
  EXPECT_EQ(g.height, 800);
  EXPECT_LT(g.x, 1920);
}

TEST_F(WindowShellTest, AcceleratorsReachThePageAsOneMenuEventEach) {
  FixtureRun run(data);
  ASSERT_EQ(run.wait_for("titled").size(), 1u) << run.log();
  std::string main = window_named("Orbin");
  ASSERT_FALSE(main.empty());
  output_of("xdotool windowfocus --sync " + main);
  struct Chord {
    const char* keys;
    std::vector<std::string> ids;  // the one event may carry either id
  };
  const Chord chords[] = {
      {"F9", {"toggle_breakpoint"}},
      {"ctrl+s", {"save"}},
      {"F5", {"start_debugging"}},
      {"ctrl+shift+p", {"command_palette"}},
      {"ctrl+shift+f", {"find_in_files", "search"}},
  };
  std::size_t seen = 0;
  for (const auto& chord : chords) {
    output_of(std::string("xdotool key --clearmodifiers ") + chord.keys);
    auto events = run.wait_for("menu", seen + 1, 10s);
    events = run.after("menu", 700ms);  // a second event for the same chord would show up here
    ASSERT_EQ(events.size(), seen + 1) << chord.keys << "\n" << run.log();
    std::string detail = events.back()["detail"];
    EXPECT_NE(std::find(chord.ids.begin(), chord.ids.end(), detail), chord.ids.end()) << chord.keys << " -> " << detail;
    seen = events.size();
  }
}

}  // namespace
}  // namespace orbin
