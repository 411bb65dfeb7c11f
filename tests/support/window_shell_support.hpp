#pragma once
// Test support for the real shell: an X server of the test's own (Xvfb, no window manager, so
// that other tests' windows neither match the searches nor take the keyboard focus), xdotool
// against it, and a run of a test shell program whose reports are read from its stderr.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace orbin::testing {

using Clock = std::chrono::steady_clock;

// An Xvfb of its own on a free display number, ended with the test.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    // A server that announced its number but does not answer (seen under heavy parallel load)
    // is replaced by a fresh one.
    for (int attempt = 0; attempt < 3 && name_.empty(); ++attempt) {
      stop();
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
      if (!number.empty() && std::system(("xdpyinfo -display :" + number + " >/dev/null 2>&1").c_str()) == 0)
        name_ = ":" + number;
    }
  }
  ~PrivateDisplay() { stop(); }
  // ":N", or empty when no server could be started.
  const std::string& name() const { return name_; }

 private:
  void stop() {
    if (!server_.child) return;
    (void)server_.child->send_signal(SIGTERM);
    if (auto st = server_.child->wait_for(std::chrono::seconds(5)); !st || !*st) (void)server_.child->kill();
    server_ = {};
  }

  platform::Spawned server_;
  std::string name_;
};

// Standard output of a short command run against `display`; empty when it fails.
inline std::string output_of(const PrivateDisplay& display, const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(("export DISPLAY=" + display.name() + "; " + command).c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    if (pclose(pipe) != 0) out.clear();
  }
  return out;
}

// The id of the visible window with exactly this title, waiting up to `limit` for it.
inline std::string window_named(const PrivateDisplay& display, const std::string& title,
                                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = Clock::now() + limit;
  do {
    std::string ids = output_of(display, "xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
    if (!ids.empty()) return ids.substr(0, ids.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (Clock::now() < deadline);
  return {};
}

struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
  bool operator==(const Geometry&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Geometry& g) {
  return os << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

inline Geometry geometry_of(const PrivateDisplay& display, const std::string& id) {
  Geometry g;
  std::string text = output_of(display, "xdotool getwindowgeometry --shell " + id);
  std::sscanf(text.c_str(), "WINDOW=%*d X=%d Y=%d WIDTH=%d HEIGHT=%d", &g.x, &g.y, &g.width, &g.height);
  return g;
}

// Waits until `read` gives `expected` (or the time is up) and answers the last value read.
template <class F>
auto settle(F read, const decltype(read())& expected, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = Clock::now() + limit;
  auto value = read();
  while (!(value == expected) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    value = read();
  }
  return value;
}

// One run of a test shell program on `display` with its data folder; its page reports
// ("ORBIN-REPORT {json}") and other lines arrive on its standard error.
// A picture of the whole display, `name` in the folder the test runs from, for people to look
// at; not part of the verdict.
inline void save_screenshot(const PrivateDisplay& display, std::string_view name) {
  std::string command = "DISPLAY=" + display.name() + " import -window root '" +
                        (std::filesystem::current_path() / name).string() + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "screenshot not taken\n");
}

class ShellRun {
 public:
  ShellRun(const PrivateDisplay& display, const TempDir& data, std::string program, std::vector<std::string> args,
           std::vector<std::pair<std::string, std::string>> extra_env = {}) {
    platform::SpawnSpec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    spec.stdin_mode = platform::Stdio::Pipe;
    // A home of its own: the page brings up the extension platform, which keeps its folders
    // there. A test may name another.
    std::filesystem::create_directories(data.path() / "home");
    spec.env = {{"XDG_DATA_HOME", data.str()},
                {"HOME", (data.path() / "home").string()},
                {"DISPLAY", display.name()},
                {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                {"NO_AT_BRIDGE", "1"},
                // The file dialogs save their settings; keep them off the tester's own.
                {"GSETTINGS_BACKEND", "memory"}};
    spec.env.insert(spec.env.end(), extra_env.begin(), extra_env.end());
    spec.stdout_mode = platform::Stdio::Null;
    auto spawned = platform::spawn(spec);
    if (!spawned) throw std::runtime_error(spawned.error());
    spawned_ = std::move(*spawned);
  }
  ~ShellRun() {
    (void)spawned_.child->send_signal(SIGTERM);
    if (auto st = spawned_.child->wait_for(std::chrono::seconds(10)); !st || !*st) (void)spawned_.child->kill();
  }

  // The reports of `kind` once there are at least `count` (fewer when the time is up).
  std::vector<Json> wait_for(const std::string& kind, std::size_t count = 1,
                             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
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
  // Whether the program ended within `limit`; its output is read meanwhile.
  bool ended_within(std::chrono::milliseconds limit) {
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
      if (auto st = spawned_.child->wait_for(std::chrono::milliseconds(100)); st && *st) return true;
      read_some(std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
    }
    return false;
  }
  pid_t pid() const { return spawned_.child->pid(); }

  // Waits until a line of standard error satisfies `match`; false when the time is up.
  template <class Match>
  bool wait_line(Match match, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = Clock::now() + limit;
    for (std::size_t checked = 0;;) {
      for (; checked < lines_.size(); ++checked)
        if (match(lines_[checked])) return true;
      if (Clock::now() >= deadline) return false;
      read_some(deadline);
    }
  }
  const std::vector<std::string>& lines() const { return lines_; }

  // Sends one line to the program's standard input.
  void send_line(const std::string& line) {
    std::string text = line + "\n";
    (void)!write(spawned_.stdin_pipe.get(), text.data(), text.size());
  }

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
      lines_.push_back(line);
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
  std::vector<std::string> lines_;
};

}  // namespace orbin::testing
