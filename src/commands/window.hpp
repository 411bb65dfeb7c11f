#pragma once
// The window commands over the shell's windows, and the saved geometry of a window: written
// by save_window_state, restored to the main window by the setup step.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/registry.hpp"
#include "core/result.hpp"
#include "core/window_host.hpp"
#include "storage/storage_db.hpp"

namespace orbin {

inline constexpr std::string_view kWindowStateKey = "orbin.windowState";

// Outer frame in physical pixels; for a maximized window the frame it had before, which
// un-maximizing goes back to.
struct WindowState {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool maximized = false;

  static constexpr std::string_view record_name = "WindowState";
  static constexpr auto record_fields =
      std::make_tuple(json_read::field("x", &WindowState::x), json_read::field("y", &WindowState::y),
                      json_read::field("width", &WindowState::width), json_read::field("height", &WindowState::height),
                      json_read::field("maximized", &WindowState::maximized));
};

// Compact JSON with the keys in declaration order.
std::string window_state_json(const WindowState& state);
// An object with all five keys (each once; others ignored) or an array of the five values.
Result<WindowState> parse_window_state(std::string_view text);

// Whether a window at `state` lies far enough onto `monitor` to be put back there. Sums wrap
// around as 32-bit signed integers.
bool overlaps_monitor(const WindowState& state, const MonitorInfo& monitor);

// Puts the window back where the saved state says, when a monitor still shows it. Every
// failure is passed over: the window then keeps its configured geometry.
void restore_window_state(WindowHost& windows, std::string_view label, storage::StorageDb& db);

// MonitorInfo as the front end reads it: name, width, height, x, y, scale_factor.
void to_json(Json& out, const MonitorInfo& monitor);

void register_window_commands(CommandRegistry& registry);

}  // namespace orbin
