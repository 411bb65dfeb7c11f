#pragma once
// A window manager of Debian's (openbox) on a test's own X server: it frames, places and
// focuses the windows as on a user's desktop, which the bare server does not. Its home and
// caches are the test's folder. With helpers for the windows and processes of a test shell.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/window_shell_support.hpp"

namespace orbin::testing {

class WindowManager {
 public:
  WindowManager(const PrivateDisplay& display, const TempDir& data) {
    const std::filesystem::path home = data.path() / "window-manager";
    std::filesystem::create_directories(home);
    log_ = home / "openbox.log";
    // One that has not named itself on the root window within a few seconds (seen now and then
    // under heavy parallel load, saying nothing) is replaced by a fresh one.
    for (int attempt = 0; attempt < 3 && !running_; ++attempt) {
      stop();
      platform::SpawnSpec spec;
      spec.program = "sh";
      spec.args = {"-c", "exec openbox --sm-disable 2>>\"$1\"", "sh", log_.string()};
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
      for (auto until = Clock::now() + std::chrono::seconds(6); Clock::now() < until && !running_;) {
        running_ = output_of(display, "xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
        if (!running_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  ~WindowManager() { stop(); }
  bool running() const { return running_; }
  // What it said on its standard error.
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void stop() {
    if (!spawned_.child) return;
    (void)spawned_.child->send_signal(SIGTERM);
    if (auto st = spawned_.child->wait_for(std::chrono::seconds(5)); !st || !*st) (void)spawned_.child->kill();
    spawned_ = {};
  }

  std::filesystem::path log_;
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

// Whether the process `pid` is running: gone, or a zombie waiting to be reaped, is not.
inline bool process_running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) != "Z";
}

// Runs a short xdotool script against `display`; true when it succeeded.
inline bool xdotool(const PrivateDisplay& display, const std::string& commands) {
  return std::system(("DISPLAY=" + display.name() + " timeout 30 sh -c '" + commands + "'").c_str()) == 0;
}

}  // namespace orbin::testing
