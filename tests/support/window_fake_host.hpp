/*
 * Keeps each window as a record in a map keyed by label, which a test fills or inspects directly
 * and the overridden operations read and change. An operation that can be made to fail looks up
 * its own name in the failure table before it touches a record, and one on an unknown label fails
 * with a text naming that label. The handle at the end passes such a host to code that reaches its
 * windows through the application.
 */
#pragma once
// A WindowHost over plain records, for the window commands, the geometry restore, the menu
// handler and the setup step. Each operation can be made to fail with a given text, and
// every call that changes something is logged in order.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "core/window_host.hpp"
#include "support/capture.hpp"

namespace orbin::testing {

class FakeWindowHost : public WindowHost {
 public:
  struct Window {
    std::string title;
    PhysicalPosition position;
    PhysicalSize size;
    bool maximized = false;
    bool shown = false;
    std::vector<std::string> scripts;
    std::optional<NormalFrame> normal;  // the frame un-maximizing goes back to, when known
  };

  // The transparent comparison lets find() take a string_view label without building a string
  // first.
  std::map<std::string, Window, std::less<>> windows;
  std::vector<MonitorInfo> monitor_list;
  std::vector<std::string> log;
  // Each bar that was set successfully, the latest last; a refused one shows up in the log alone.
  std::vector<MenuBar> menus;
  // Operation name ("close", "set_title", "outer_position", ...) -> the text it fails with.
  std::map<std::string, std::string, std::less<>> failures;

  Result<void> create_window(const WindowSpec& spec) override {
    if (auto f = failing("create_window")) return fail(*f);
    // Checked before the insertion below, which would otherwise quietly reuse the record and
    // change its title.
    if (windows.count(spec.label)) return fail("a window with label `" + spec.label + "` already exists");
    // Only the title is taken from the spec; the new record starts unmaximized and not shown, and
    // a test sets its position and size itself.
    windows[spec.label].title = spec.title;
    log.push_back("create " + spec.label + " " + spec.url.value_or("<app>"));
    return {};
  }
  bool exists(std::string_view label) override { return windows.find(label) != windows.end(); }
  Result<void> close(std::string_view label) override {
    if (auto f = failing("close")) return fail(*f);
    auto it = windows.find(label);
    if (it == windows.end()) return fail(missing(label));
    windows.erase(it);
    // Logged after the removal, so a close that failed leaves no line, as with creation.
    log.push_back("close " + std::string(label));
    return {};
  }
  Result<void> set_title(std::string_view label, std::string_view title) override {
    if (auto f = failing("set_title")) return fail(*f);
    auto* w = lookup(label);
    if (!w) return fail(missing(label));
    // Leaves no log line: a test reads the new title from the record.
    w->title = title;
    return {};
  }
  Result<PhysicalPosition> outer_position(std::string_view label) override {
    if (auto f = failing("outer_position")) return fail(*f);
    if (auto* w = lookup(label)) return w->position;
    return fail(missing(label));
  }
  Result<PhysicalSize> outer_size(std::string_view label) override {
    if (auto f = failing("outer_size")) return fail(*f);
    if (auto* w = lookup(label)) return w->size;
    return fail(missing(label));
  }
  Result<void> set_outer_position(std::string_view label, PhysicalPosition p) override {
    // Logged before the failure check, so the log also shows attempts that were refused. The same
    // holds for the size, maximize and menu calls, which lets a test check that later steps were
    // still tried after one failed.
    log.push_back("position " + std::to_string(p.x) + "," + std::to_string(p.y));
    if (auto f = failing("set_outer_position")) return fail(*f);
    auto* w = lookup(label);
    if (!w) return fail(missing(label));
    w->position = p;
    return {};
  }
  Result<void> set_outer_size(std::string_view label, PhysicalSize s) override {
    log.push_back("size " + std::to_string(s.width) + "x" + std::to_string(s.height));
    if (auto f = failing("set_outer_size")) return fail(*f);
    auto* w = lookup(label);
    if (!w) return fail(missing(label));
    w->size = s;
    return {};
  }
  Result<bool> is_maximized(std::string_view label) override {
    if (auto f = failing("is_maximized")) return fail(*f);
    if (auto* w = lookup(label)) return w->maximized;
    return fail(missing(label));
  }
  Result<NormalFrame> normal_frame(std::string_view label) override {
    if (auto f = failing("normal_frame")) return fail(*f);
    auto* w = lookup(label);
    // Without a known frame, or without the window, the base class's own answer is given, so a
    // test can meet both cases by setting or leaving `normal`.
    if (w && w->normal) return *w->normal;
    return WindowHost::normal_frame(label);
  }
  Result<void> maximize(std::string_view label) override {
    log.push_back("maximize");
    if (auto f = failing("maximize")) return fail(*f);
    auto* w = lookup(label);
    if (!w) return fail(missing(label));
    // Position, size and `normal` stay as they were; only the flag changes.
    w->maximized = true;
    return {};
  }
  Result<void> show(std::string_view label) override {
    // Does not consult `failures`: this fails only for an unknown label, and the line is logged
    // even then.
    log.push_back("show " + std::string(label));
    auto* w = lookup(label);
    if (!w) return fail(missing(label));
    w->shown = true;
    return {};
  }
  Result<std::vector<MonitorInfo>> monitors() override {
    if (auto f = failing("monitors")) return fail(*f);
    return monitor_list;
  }
  Result<std::optional<MonitorInfo>> monitor_from_point(std::int32_t, std::int32_t) override {
    return fail("not used here");
  }
  Result<void> evaluate_script(std::string_view label, std::string script) override {
    auto* w = lookup(label);
    if (!w) return fail(missing(label));
    // Scripts are kept in call order and not run; a test reads them from the window's record.
    w->scripts.push_back(std::move(script));
    return {};
  }
  Result<void> set_menu(const MenuBar& bar) override {
    log.push_back("menu");
    if (auto f = failing("set_menu")) return fail(*f);
    menus.push_back(bar);
    return {};
  }

 private:
  // The text the operation is to fail with, or nothing when it should go ahead. An entry stays in
  // force for every later call until the test removes it.
  std::optional<std::string> failing(std::string_view operation) const {
    auto it = failures.find(operation);
    if (it == failures.end()) return std::nullopt;
    return it->second;
  }
  // Null for an unknown label. The pointer stays good while other windows come and go, but not
  // once this one is closed.
  Window* lookup(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }
  static std::string missing(std::string_view label) { return "no window `" + std::string(label) + "`"; }
};

// The test application with the fake's windows behind it.
class WindowedAppHandle : public AppHandle {
 public:
  // Shares the test application's events, state and tasks, and keeps only a reference to the host,
  // which must outlive this handle.
  WindowedAppHandle(TestApp& app, WindowHost& host) : AppHandle(app.events, app.state, app.tasks), host_(host) {}
  WindowHost* windows() const override { return &host_; }

 private:
  WindowHost& host_;
};

}  // namespace orbin::testing
