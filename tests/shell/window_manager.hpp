#pragma once
// A window manager of Debian's (openbox) on a test's own X server: it frames, places and
// focuses the windows as on a user's desktop, which the bare server does not. Its home and
// caches are the test's folder.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <filesystem>
#include <string>
#include <thread>

#include "commands/window_shell_support.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace orbin::testing {

class WindowManager {
 public:
  WindowManager(const PrivateDisplay& display, const TempDir& data) {
    const std::filesystem::path home = data.path() / "window-manager";
    std::filesystem::create_directories(home);
    platform::SpawnSpec spec;
    spec.program = "openbox";
    spec.args = {"--sm-disable"};
    spec.env = {{"DISPLAY", display.name()},
                {"HOME", home.string()},
                {"XDG_CONFIG_HOME", (home / "config").string()},
                {"XDG_CACHE_HOME", (home / "cache").string()},
                {"XDG_DATA_HOME", (home / "data").string()}};
    spec.stdout_mode = platform::Stdio::Null;
    spec.stderr_mode = platform::Stdio::Null;
    auto spawned = platform::spawn(spec);
    if (!spawned) return;
    spawned_ = std::move(*spawned);
    // Running once it names itself on the root window.
    for (auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until;) {
      if (output_of(display, "xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos) {
        running_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~WindowManager() {
    if (!spawned_.child) return;
    (void)spawned_.child->send_signal(SIGTERM);
    if (auto st = spawned_.child->wait_for(std::chrono::seconds(5)); !st || !*st) (void)spawned_.child->kill();
  }
  bool running() const { return running_; }

 private:
  platform::Spawned spawned_;
  bool running_ = false;
};

// A top-level window's content as it stands on the screen: its place (the window manager's
// frame around it does not count) and its size. xdotool's own answer adds the frame's offset
// to the place once more.
inline Geometry client_of(const PrivateDisplay& display, const std::string& id) {
  std::string info = output_of(display, "xwininfo -id " + id);
  auto field = [&](const char* name) {
    auto at = info.find(name);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + std::string_view(name).size());
  };
  return {field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"), field("Height:")};
}

// The outer frame of a top-level window as the window manager drew it: the content with the
// frame's extents (_NET_FRAME_EXTENTS: left, right, top, bottom) around it.
inline Geometry frame_of(const PrivateDisplay& display, const std::string& id) {
  Geometry g = client_of(display, id);
  int left = 0, right = 0, top = 0, bottom = 0;
  std::string extents = output_of(display, "xprop -id " + id + " _NET_FRAME_EXTENTS");
  if (auto eq = extents.find('='); eq != std::string::npos)
    std::sscanf(extents.c_str() + eq + 1, " %d, %d, %d, %d", &left, &right, &top, &bottom);
  return {g.x - left, g.y - top, g.width + left + right, g.height + top + bottom};
}

// The first visible top-level window of the process `pid`, waiting up to `limit` for one.
inline std::string window_of(const PrivateDisplay& display, int pid,
                             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = Clock::now() + limit;
  do {
    std::string ids = output_of(display, "xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null");
    if (!ids.empty()) return ids.substr(0, ids.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (Clock::now() < deadline);
  return {};
}

// Runs a short xdotool script against `display`; true when it succeeded.
inline bool xdotool(const PrivateDisplay& display, const std::string& commands) {
  return std::system(("DISPLAY=" + display.name() + " timeout 30 sh -c '" + commands + "'").c_str()) == 0;
}

}  // namespace orbin::testing
