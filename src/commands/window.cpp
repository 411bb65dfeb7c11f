/*
 * Runs the window commands against the application's window host, which may be null, and saves and
 * restores a window's geometry. save_window_state reads the frame from the host and stores it as
 * JSON under one key; restore_window_state reads that key back, checks that a monitor still shows
 * the frame and then applies it. The JSON writer and parser share the field list in WindowState,
 * so a saved state can be read again.
 */
#include "commands/window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "text/url.hpp"

namespace orbin {

namespace {

// The answers for a label without a window: the window commands' and the state saver's own
// spellings (the shell's add-ons have a third, shell/shell.hpp).
std::string window_not_found(std::string_view label) { return fmt::format("Window '{}' not found", label); }
std::string window_state_not_found(std::string_view label) { return fmt::format("window '{}' not found", label); }

// How far, in pixels, a window must reach onto a monitor sideways for its saved place to count as
// visible.
constexpr std::int32_t kHorizontalMargin = 100;
constexpr std::int32_t kVerticalMargin = 50;
constexpr std::string_view kNoWindowSystem = "no window system on this platform";

// a + b in 32-bit two's complement, wrapping on overflow (unsigned arithmetic is defined).
std::int32_t wrapping_add(std::int32_t a, std::uint32_t b) {
  // The conversion back keeps the low 32 bits, so 2147483647 + 1 gives -2147483648.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + b);
}
// A negative b works through the same wrap: adding -50 to 0 gives -50.
std::int32_t wrapping_add(std::int32_t a, std::int32_t b) { return wrapping_add(a, static_cast<std::uint32_t>(b)); }

// Whether the platform has a window with this label.
bool has_window(WindowHost* windows, std::string_view label) { return windows && windows->exists(label); }

}  // namespace

std::string window_state_json(const WindowState& state) { return json_read::record_json(state).dump(); }

Result<WindowState> parse_window_state(std::string_view text) {
  // The DOM keeps the last of two equal keys without a word, so the parse itself looks out
  // for a field given twice at the top level.
  std::set<std::string> seen;
  std::string duplicate;
  // Top-level keys arrive at depth 1, so keys inside nested values are not looked at. Only the
  // five known fields count, and the first one repeated is remembered for the error: {"x":1,"x":2}
  // fails on `x`.
  auto watch_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && duplicate.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      constexpr std::array<std::string_view, 5> fields = {"x", "y", "width", "height", "maximized"};
      if (std::find(fields.begin(), fields.end(), key) != fields.end() && !seen.insert(key).second) duplicate = key;
    }
    // Returning true keeps the parsed element; false would drop it from the document.
    return true;
  };
  auto value = parse_json(text, watch_keys);
  if (!value) return fail("the saved window state is not JSON");
  if (!duplicate.empty() && value->is_object()) return fail(fmt::format("duplicate field `{}`", duplicate));
  return json_read::read<WindowState>(*value);
}

bool overlaps_monitor(const WindowState& state, const MonitorInfo& monitor) {
  // On a 1920 by 1080 monitor at 0,0 the tests come to x < 1820, x + width > 100, y > -50 and y <
  // 1030. A window 800 wide at x = -700 therefore just fails, and at -699 it passes. The window's
  // height plays no part.
  const std::int32_t mx = monitor.position.x, my = monitor.position.y;
  return wrapping_add(state.x, kHorizontalMargin) < wrapping_add(mx, monitor.size.width) &&
         wrapping_add(state.x, state.width) > wrapping_add(mx, kHorizontalMargin) &&
         state.y > wrapping_add(my, -kVerticalMargin) &&
         wrapping_add(state.y, kVerticalMargin) < wrapping_add(my, monitor.size.height);
}

void restore_window_state(WindowHost& windows, std::string_view label, storage::StorageDb& db) {
  auto saved = db.get(kWindowStateKey);
  // Covers both a failed read and a key that was never stored.
  if (!saved || !*saved) return;
  auto state = parse_window_state(**saved);
  if (!state) return;
  auto monitors = windows.monitors();
  if (!monitors) return;
  // With an empty monitor list this is false, and the window is left alone.
  bool on_a_monitor = std::any_of(monitors->begin(), monitors->end(),
                                  [&](const MonitorInfo& monitor) { return overlaps_monitor(*state, monitor); });
  if (!on_a_monitor) return;
  // Each request is independent: a refused size still lets the position and maximize apply.
  (void)windows.set_outer_size(label, PhysicalSize{state->width, state->height});
  (void)windows.set_outer_position(label, PhysicalPosition{state->x, state->y});
  // Comes last, so that the normal size and position are already requested when the window is
  // maximized.
  if (state->maximized) (void)windows.maximize(label);
}

// Flattens size and position into one object; a monitor without a name gets a null name.
void to_json(Json& out, const MonitorInfo& monitor) {
  out = Json{{"name", json_or_null(monitor.name)},
             {"width", monitor.size.width},
             {"height", monitor.size.height},
             {"x", monitor.position.x},
             {"y", monitor.position.y},
             {"scale_factor", monitor.scale_factor}};
}

void register_window_commands(CommandRegistry& registry) {
  registry.command(
      "create_window",
      [](AppHandle& app, const std::string& label, const std::string& title,
         const std::optional<std::string>& url) -> Result<Unit> {
        WindowSpec spec{label, title, std::nullopt};
        // The address is passed on in the parser's serialized form, not as typed. Without one, the
        // spec's url stays empty.
        if (url) {
          auto parsed = Url::parse(*url);
          if (!parsed) return fail(fmt::format("Invalid URL: {}", parsed.error()));
          spec.url = parsed->href();
        }
        // A missing window host becomes an ordinary error here, so both kinds of failure get the
        // same "Failed to create window" prefix.
        auto created = app.windows() ? app.windows()->create_window(spec) : fail(std::string(kNoWindowSystem));
        if (!created) return fail(fmt::format("Failed to create window '{}': {}", label, created.error()));
        return Unit{};
      },
      app(), arg<std::string>("label"), arg<std::string>("title"), arg<std::optional<std::string>>("url"));
  registry.command(
      "close_window",
      [](AppHandle& app, const std::string& label) -> Result<Unit> {
        // Also true when there is no window host, which is what allows the next step to use the
        // pointer without a check of its own.
        if (!has_window(app.windows(), label)) return fail(window_not_found(label));
        if (auto closed = app.windows()->close(label); !closed)
          return fail(fmt::format("Failed to close window '{}': {}", label, closed.error()));
        return Unit{};
      },
      app(), arg<std::string>("label"));
  registry.command(
      "set_window_title",
      [](AppHandle& app, const std::string& label, const std::string& title) -> Result<Unit> {
        if (!has_window(app.windows(), label)) return fail(window_not_found(label));
        if (auto set = app.windows()->set_title(label, title); !set)
          return fail(fmt::format("Failed to set title for '{}': {}", label, set.error()));
        return Unit{};
      },
      app(), arg<std::string>("label"), arg<std::string>("title"));
  registry.command(
      "get_monitors",
      [](AppHandle& app) -> Result<std::vector<MonitorInfo>> {
        // Unlike closing or retitling, this names the missing window system as the cause.
        auto monitors = app.windows() ? app.windows()->monitors() : fail(std::string(kNoWindowSystem));
        if (!monitors) return fail(fmt::format("Failed to get monitors: {}", monitors.error()));
        return monitors;
      },
      app());
  // The label selects the window to read but is not part of the storage key. Nothing is stored
  // unless both position and size could be read.
  registry.command(
      "save_window_state",
      [](AppHandle& app, const std::string& label, storage::StorageDb& db) -> Result<Unit> {
        WindowHost* windows = app.windows();
        if (!has_window(windows, label)) return fail(window_state_not_found(label));
        auto position = windows->outer_position(label);
        if (!position) return fail(position.error());
        auto size = windows->outer_size(label);
        if (!size) return fail(size.error());
        // If the host cannot tell, the window is saved as not maximized.
        bool maximized = windows->is_maximized(label).value_or(false);
        WindowState saved{position->x, position->y, size->width, size->height, maximized};
        // A maximized window keeps the frame it goes back to beside the flag, so that after a
        // restart un-maximizing gives that size, not the screen's.
        if (maximized) {
          // When the host has no normal frame to give, the current outer frame stays in the record
          // with the flag set.
          if (auto normal = windows->normal_frame(label)) {
            saved.x = normal->position.x, saved.y = normal->position.y;
            saved.width = normal->size.width, saved.height = normal->size.height;
          }
        }
        std::string json = window_state_json(saved);
        // The length check precedes the write, so a refused value leaves the stored one as it was.
        if (auto checked = storage::check_value_length(json); !checked) return fail(checked.error());
        if (auto stored = db.put(kWindowStateKey, json); !stored) return fail(stored.error());
        return Unit{};
      },
      app(), arg<std::string>("label"), state<storage::StorageDb>());
}

}  // namespace orbin
