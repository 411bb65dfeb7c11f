#pragma once
// The desktop shell's windows as the GUI-free code sees them: the window commands, the
// geometry restore of the setup step and the native menu work through this interface only.
// AppHandle::windows() hands it out; it is null on a platform without windows.
//
// Threading: every call may be made from any thread. The desktop implementation runs it on
// the GUI thread (at once when already there, which is where plain commands and the setup
// step run; otherwise it marshals the call and waits for it).
//
// Errors are the platform's own texts; callers wrap them in their messages.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orbin {

// Physical pixels in the virtual screen (what the platform reports, scale already applied).
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct NormalFrame {
  PhysicalPosition position;
  PhysicalSize size;
};

struct MonitorInfo {
  std::optional<std::string> name;  // none when the platform knows no name
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
};

// A window to open. The label must be unique and hold only letters, digits, '-', '/', ':'
// and '_'; the platform refuses anything else.
struct WindowSpec {
  std::string label;
  std::string title;
  std::optional<std::string> url;  // an absolute URL; none shows the application's "index.html"
  double inner_width = 1200;       // logical pixels
  double inner_height = 800;
};

// A native menu bar, described without any GUI type. Clicks on `Item`s reach the platform's
// menu handler with the item's id; predefined items are carried out by the shell itself.
enum class PredefinedMenuItem { Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Maximize };

struct MenuEntry {
  enum class Kind { Item, Separator, Predefined, Submenu };

  Kind kind = Kind::Item;
  std::string id;                                            // Item only
  std::string label;                                         // Item and Submenu
  std::optional<std::string> accelerator;                    // Item only: "CmdOrCtrl+Shift+N", "F5", "Alt+Up"...
  bool enabled = true;                                       // Item and Submenu
  PredefinedMenuItem predefined = PredefinedMenuItem::Undo;  // Predefined only
  std::vector<MenuEntry> entries;                            // Submenu only

  static MenuEntry item(std::string id, std::string label, std::optional<std::string> accelerator = std::nullopt) {
    MenuEntry e;
    e.kind = Kind::Item;
    e.id = std::move(id);
    e.label = std::move(label);
    e.accelerator = std::move(accelerator);
    return e;
  }
  static MenuEntry separator() {
    MenuEntry e;
    e.kind = Kind::Separator;
    return e;
  }
  static MenuEntry predefined_item(PredefinedMenuItem which) {
    MenuEntry e;
    e.kind = Kind::Predefined;
    e.predefined = which;
    return e;
  }
  static MenuEntry submenu(std::string label, std::vector<MenuEntry> entries) {
    MenuEntry e;
    e.kind = Kind::Submenu;
    e.label = std::move(label);
    e.entries = std::move(entries);
    return e;
  }
};

// The bar's top-level entries are submenus.
struct MenuBar {
  std::vector<MenuEntry> submenus;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Opens a window with its web view, shown. Fails for a label in use or not allowed, or
  // when the window or its web view cannot be made.
  virtual Result<void> create_window(const WindowSpec& spec) = 0;
  virtual bool exists(std::string_view label) = 0;

  // The operations below fail with the platform's text when `label` names no window.

  // Asks the window to close as a user's close request does.
  virtual Result<void> close(std::string_view label) = 0;
  virtual Result<void> set_title(std::string_view label, std::string_view title) = 0;

  // The outer frame (decorations included), in physical pixels.
  virtual Result<PhysicalPosition> outer_position(std::string_view label) = 0;
  virtual Result<PhysicalSize> outer_size(std::string_view label) = 0;
  virtual Result<void> set_outer_position(std::string_view label, PhysicalPosition position) = 0;
  virtual Result<void> set_outer_size(std::string_view label, PhysicalSize size) = 0;

  virtual Result<bool> is_maximized(std::string_view label) = 0;
  // The outer frame the window has when it is not maximized: its present one then, else the one
  // un-maximizing goes back to. Platforms that keep no such frame answer the present one.
  virtual Result<NormalFrame> normal_frame(std::string_view label) {
    auto position = outer_position(label);
    if (!position) return fail(position.error());
    auto size = outer_size(label);
    if (!size) return fail(size.error());
    return NormalFrame{*position, *size};
  }
  virtual Result<void> maximize(std::string_view label) = 0;
  virtual Result<void> show(std::string_view label) = 0;

  // Every monitor, in the platform's order, and the one holding a physical point (none when
  // the point lies on no monitor).
  virtual Result<std::vector<MonitorInfo>> monitors() = 0;
  virtual Result<std::optional<MonitorInfo>> monitor_from_point(std::int32_t x, std::int32_t y) = 0;

  // Queues `script` for evaluation in the window's page; the result is not reported.
  virtual Result<void> evaluate_script(std::string_view label, std::string script) = 0;

  // Installs `bar` as the application's menu bar (every window carries it).
  virtual Result<void> set_menu(const MenuBar& bar) = 0;
};

}  // namespace orbin
