// The windows' geometry and the monitors, in physical pixels: GTK works in logical pixels
// (scaled by the window's or monitor's factor), the window commands in physical ones.
#include <algorithm>
#include <optional>
#include <utility>

#include "shell/shell.hpp"

namespace orbin::shell {
namespace {

MonitorInfo monitor_info(GdkMonitor* monitor) {
  GdkRectangle g;
  gdk_monitor_get_geometry(monitor, &g);
  int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  MonitorInfo info;
  if (const char* model = gdk_monitor_get_model(monitor)) info.name = model;
  info.position = {g.x * scale, g.y * scale};
  info.size = {static_cast<std::uint32_t>(g.width * scale), static_cast<std::uint32_t>(g.height * scale)};
  info.scale_factor = scale;
  return info;
}

// The window's frame, decorations included, once it is on screen (logical pixels).
std::optional<GdkRectangle> mapped_frame(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk || !gtk_widget_get_mapped(GTK_WIDGET(window))) return std::nullopt;
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  return frame;
}

}  // namespace

int scale_of(GtkWindow* w) { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w))); }

Result<PhysicalPosition> Shell::outer_position(std::string_view label) {
  return on_window(label, [&](ShellWindow& w) -> Result<PhysicalPosition> {
    int scale = scale_of(w.window);
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window))) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      return PhysicalPosition{frame.x * scale, frame.y * scale};
    }
    int x = 0, y = 0;
    gtk_window_get_position(w.window, &x, &y);
    return PhysicalPosition{x * scale, y * scale};
  });
}

Result<PhysicalSize> Shell::outer_size(std::string_view label) {
  return on_window(label, [&](ShellWindow& w) -> Result<PhysicalSize> {
    int scale = scale_of(w.window);
    int width = 0, height = 0;
    if (auto frame = mapped_frame(w.window)) {
      width = frame->width, height = frame->height;
    } else {
      gtk_window_get_size(w.window, &width, &height);
    }
    return PhysicalSize{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
  });
}

Result<void> Shell::set_outer_position(std::string_view label, PhysicalPosition position) {
  return on_window(label, [&](ShellWindow& w) -> Result<void> {
    w.normal_frame.position = position;
    int scale = scale_of(w.window);
    // The default gravity places the frame's top-left corner: the outer position.
    gtk_window_move(w.window, position.x / scale, position.y / scale);
    return {};
  });
}

Result<void> Shell::set_outer_size(std::string_view label, PhysicalSize size) {
  return on_window(label, [&](ShellWindow& w) -> Result<void> {
    w.normal_frame.size = size;
    int scale = scale_of(w.window);
    // Take the frame off so the outer size, not the content, ends up as asked.
    int frame_w = 0, frame_h = 0;
    if (auto frame = mapped_frame(w.window)) {
      int inner_w = 0, inner_h = 0;
      gtk_window_get_size(w.window, &inner_w, &inner_h);
      frame_w = std::max(0, frame->width - inner_w), frame_h = std::max(0, frame->height - inner_h);
    }
    int width = std::max(1, static_cast<int>(size.width) / scale - frame_w);
    int height = std::max(1, static_cast<int>(size.height) / scale - frame_h);
    // Before the window manager has framed the window its frame is unknown: the whole size goes
    // to the content for now, and the frame comes off once the window is shown. Taking the
    // content size for the outer one grew the window by its frame at every start.
    w.pending_outer_size.reset();
    if (!mapped_frame(w.window)) w.pending_outer_size = std::make_pair(width, height);
    if (gtk_widget_get_realized(GTK_WIDGET(w.window)))
      gtk_window_resize(w.window, width, height);
    else
      gtk_window_set_default_size(w.window, width, height);
    return {};
  });
}

void Shell::apply_pending_outer_size(ShellWindow& w) {
  // A window shown maximized has no normal frame yet: its size waits until it is first
  // un-maximized, else that would give the saved size with the frame added once more.
  if (!w.pending_outer_size || w.shown_maximized != ShellWindow::ShownMaximized::No ||
      gtk_window_is_maximized(w.window))
    return;
  auto frame = mapped_frame(w.window);
  if (!frame) return;
  int inner_w = 0, inner_h = 0;
  gtk_window_get_size(w.window, &inner_w, &inner_h);
  int frame_w = std::max(0, frame->width - inner_w), frame_h = std::max(0, frame->height - inner_h);
  // Not framed yet (or never: a window without decorations keeps the size it was given).
  if (frame_w == 0 && frame_h == 0) return;
  auto outer = *std::exchange(w.pending_outer_size, std::nullopt);
  gtk_window_resize(w.window, std::max(1, outer.first - frame_w), std::max(1, outer.second - frame_h));
}

Result<bool> Shell::is_maximized(std::string_view label) {
  return on_window(
      label, [&](ShellWindow& w) -> Result<bool> { return static_cast<bool>(gtk_window_is_maximized(w.window)); });
}

void Shell::note_window_state(ShellWindow& w, GdkWindowState state) {
  // States reported before the window is on screen say what was asked, not what it is.
  if (state & GDK_WINDOW_STATE_WITHDRAWN || w.shown_maximized == ShellWindow::ShownMaximized::No) return;
  if (state & GDK_WINDOW_STATE_MAXIMIZED)
    w.shown_maximized = ShellWindow::ShownMaximized::OnScreen;
  else if (w.shown_maximized == ShellWindow::ShownMaximized::OnScreen)
    w.shown_maximized = ShellWindow::ShownMaximized::No;
}

Result<NormalFrame> Shell::normal_frame(std::string_view label) {
  return on_window(label, [&](ShellWindow& w) -> Result<NormalFrame> {
    note_normal_frame(w);
    // Maximized from the start, it never had one.
    if (w.normal_frame.size.width == 0 || w.normal_frame.size.height == 0) return fail("no normal frame known");
    return w.normal_frame;
  });
}

void Shell::note_normal_frame(ShellWindow& w) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  auto frame = mapped_frame(w.window);
  if (!gdk || !frame) return;
  constexpr auto kNotNormal =
      GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_TILED;
  if (gdk_window_get_state(gdk) & kNotNormal) return;
  int scale = scale_of(w.window);
  w.normal_frame = {
      {frame->x * scale, frame->y * scale},
      {static_cast<std::uint32_t>(frame->width * scale), static_cast<std::uint32_t>(frame->height * scale)}};
}

Result<void> Shell::maximize(std::string_view label) {
  return on_window(label, [&](ShellWindow& w) -> Result<void> {
    if (!gtk_widget_get_mapped(GTK_WIDGET(w.window))) w.shown_maximized = ShellWindow::ShownMaximized::Asked;
    gtk_window_maximize(w.window);
    return {};
  });
}

Result<std::vector<MonitorInfo>> Shell::monitors() {
  return run_on_main([&]() -> Result<std::vector<MonitorInfo>> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return fail("no display");
    std::vector<MonitorInfo> out;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
      out.push_back(monitor_info(gdk_display_get_monitor(display, i)));
    return out;
  });
}

Result<std::optional<MonitorInfo>> Shell::monitor_from_point(std::int32_t x, std::int32_t y) {
  auto all = monitors();
  if (!all) return fail(all.error());
  for (const auto& m : *all) {
    if (x >= m.position.x && y >= m.position.y && x < m.position.x + static_cast<std::int64_t>(m.size.width) &&
        y < m.position.y + static_cast<std::int64_t>(m.size.height))
      return std::optional<MonitorInfo>(m);
  }
  return std::optional<MonitorInfo>();
}

}  // namespace orbin::shell
