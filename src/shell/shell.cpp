#include "shell/shell.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <sys/random.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "config/asset_serving.hpp"
#include "core/messages.hpp"
#include "platform/dirs.hpp"

namespace orbin::shell {
namespace {

std::thread::id g_main_thread;

void report_timing(const Shell& shell, const char* what) {
  if (!shell.options().report_timing) return;
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::fprintf(stderr, "orbin-timing %s %lld\n", what, static_cast<long long>(now.count()));
  std::fflush(stderr);
}

std::string random_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

bool label_allowed(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label)
    if (!(g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

Error no_window(std::string_view label) { return fail(fmt::format("window `{}` not found", label)); }

int scale_of(GtkWindow* w) { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w))); }

// "CmdOrCtrl+Shift+N" -> "<Control><Shift>n"; empty when the key is not known to GDK.
std::string gtk_accelerator(std::string_view accelerator) {
  std::string out;
  std::string_view rest = accelerator;
  while (true) {
    auto plus = rest.find('+', 1);
    std::string_view part = rest.substr(0, plus);
    if (plus == std::string_view::npos) {
      std::string key(part);
      if (key == "`")
        key = "grave";
      else if (key == "=")
        key = "equal";
      else if (key == "-")
        key = "minus";
      else if (key.size() == 1)
        key = std::string(1, static_cast<char>(g_ascii_tolower(key[0])));
      out += key;
      break;
    }
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control")
      out += "<Control>";
    else if (part == "Shift")
      out += "<Shift>";
    else if (part == "Alt")
      out += "<Alt>";
    else if (part == "Super" || part == "Meta")
      out += "<Super>";
    rest = rest.substr(plus + 1);
  }
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(out.c_str(), &key, &mods);
  return key ? out : std::string();
}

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

}  // namespace

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void post_to_main(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string origin_of(const char* uri) {
  if (!uri) return {};
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return {};
  std::string origin;
  if (const char* host = g_uri_get_host(parsed); host && *host) {
    origin = fmt::format("{}://{}", g_uri_get_scheme(parsed), host);
    if (int port = g_uri_get_port(parsed); port > 0) origin += fmt::format(":{}", port);
  }
  g_uri_unref(parsed);
  return origin;
}

// ---- events --------------------------------------------------------------------------------

void ShellEventSink::emit(std::string_view event, const Json& payload) {
  post_to_main([this, name = std::string(event), payload] { shell_.deliver_event(name, payload, nullptr); });
}

void Shell::deliver_event(const std::string& event, const Json& payload, const std::string* only_label) {
  std::string script;
  for (ShellWindow* w : all_windows()) {
    if (only_label && w->label != *only_label) continue;
    auto it = w->listeners.find(event);
    if (it == w->listeners.end() || it->second.empty() || !on_app_origin(*w)) continue;
    if (script.empty()) {
      // The message crosses as one JSON string literal: nothing of it is ever read as code.
      std::string message =
          Json{{"event", event}, {"payload", payload}}.dump(-1, ' ', false, Json::error_handler_t::replace);
      script = "__orbin_deliver(" + Json(message).dump(-1, ' ', true) + ")";
    }
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

std::uint32_t next_listener_id(Shell& shell) { return shell.next_listener_++; }

// ---- life cycle ----------------------------------------------------------------------------

Shell::Shell(DesktopOptions options) : options_(std::move(options)) {
  g_main_thread = std::this_thread::get_id();
  gtk_ready_ = gtk_init_check(nullptr, nullptr);
  key_ = random_key();
  report_timing(*this, "gtk-ready");
}

Shell::~Shell() = default;

Result<void> Shell::build(std::unique_ptr<config::AppContext> context) {
  if (!gtk_ready_) {
    const char* display = g_getenv("DISPLAY");
    return fail(fmt::format("cannot open display: {}", display ? display : ""));
  }
  context_ = std::move(context);

  // One web context for every window; the page's storage persists under the data folder.
  auto base = dirs::user_data_dir();
  std::string data_root = base ? (*base / context_->configuration.identifier).string() : std::string();
  WebKitWebsiteDataManager* data =
      data_root.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", (data_root + "/webview").c_str(),
                                            "base-cache-directory", (data_root + "/webview-cache").c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  register_schemes(*this, web_context_);
  return {};
}

int Shell::run_loop() {
  report_timing(*this, "loop-started");
  const config::WindowConfig* main_config = config::find_window(context_->configuration, config::kMainWindowLabel);
  for (const auto& wc : context_->configuration.windows) {
    if (!wc.create) continue;
    WindowSpec spec;
    spec.label = wc.label;
    spec.title = wc.title;
    std::string path = &wc == main_config ? options_.start_path : wc.url;
    spec.url = fmt::format("{}/{}", config::kAppOrigin, path);
    spec.inner_width = wc.width;
    spec.inner_height = wc.height;
    if (auto opened = open_window(spec, &wc, wc.visible); !opened) {
      std::fprintf(stderr, "Failed to setup app: %s\n", opened.error().c_str());
      return 1;
    }
  }
  if (setup) {
    if (auto r = setup(app_); !r) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", r.error().c_str());
      return 1;
    }
  }
  for (const auto& spec : options_.extra_windows) {
    if (auto opened = open_window(spec, nullptr, true); !opened)
      std::fprintf(stderr, "cannot open window %s: %s\n", spec.label.c_str(), opened.error().c_str());
  }
  // A termination request quits the loop cleanly, so the web view's storage is flushed.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        sig,
        +[](gpointer) -> gboolean {
          if (gtk_main_level() > 0) gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
  if (!windows_.empty()) gtk_main();
  // The process ends from within the loop: no state object is torn down and children still
  // running are left to the system (a pool worker in a long task would otherwise hold the exit).
  std::fflush(nullptr);
  std::exit(0);
}

// ---- windows -------------------------------------------------------------------------------

ShellWindow* Shell::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

ShellWindow* Shell::find_by_content(WebKitUserContentManager* content) {
  for (auto& [label, w] : windows_)
    if (w->content == content) return w.get();
  return nullptr;
}

std::vector<ShellWindow*> Shell::all_windows() {
  std::vector<ShellWindow*> out;
  for (auto& [label, w] : windows_) out.push_back(w.get());
  return out;
}

bool Shell::on_app_origin(ShellWindow& window) {
  return origin_of(webkit_web_view_get_uri(window.view)) == config::kAppOrigin;
}

void Shell::forget(GtkWidget* widget) {
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (GTK_WIDGET(it->second->window) == widget) {
      g_object_unref(it->second->content);
      windows_.erase(it);
      break;
    }
  }
  // The application ends with its last window.
  if (windows_.empty() && gtk_main_level() > 0) gtk_main_quit();
}

WebKitUserContentManager* Shell::make_content_manager() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  attach_bridge(*this, content);
  return content;
}

namespace {

struct WindowSignals {
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    std::string_view u = uri ? uri : "";
    // Frames may hold local documents; everything else must stay on the window's origin.
    if (u.starts_with("about:") || u.starts_with("data:") || u.starts_with("blob:")) return FALSE;
    std::string origin = origin_of(uri);
    if (origin == config::kAppOrigin || origin == w->home_origin) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    // A new document has listeners of its own.
    if (event == WEBKIT_LOAD_COMMITTED) w->listeners.clear();
  }

  static gboolean button_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    if (ev->type == GDK_BUTTON_PRESS)
      w->last_press =
          LastPress{static_cast<int>(ev->button), static_cast<int>(ev->x_root), static_cast<int>(ev->y_root), ev->time};
    return FALSE;
  }

  static gboolean button_release(GtkWidget*, GdkEventButton*, gpointer data) {
    static_cast<ShellWindow*>(data)->last_press.reset();
    return FALSE;
  }

  // The focused widget gets a key before the menu's accelerators, so the editor keeps its own
  // chords (typing, copy and paste in a field, keys the page takes with preventDefault). The web
  // view takes every key at first and hands it back here once the page left it alone; only then
  // do the accelerators (with the menu bar's own key, F10) and then the window's key bindings
  // get their turn. The class handler, which would try the accelerators first, never runs.
  static gboolean key_press(GtkWidget* widget, GdkEventKey* event, gpointer) {
    GtkWindow* window = GTK_WINDOW(widget);
    if (!gtk_window_propagate_key_event(window, event) && !gtk_window_activate_key(window, event))
      gtk_bindings_activate_event(G_OBJECT(window), event);
    return TRUE;
  }
};

}  // namespace

Result<ShellWindow*> Shell::open_window(const WindowSpec& spec, const config::WindowConfig* config, bool visible) {
  if (!label_allowed(spec.label))
    return fail(fmt::format("window label `{}` may hold only letters, digits, '-', '/', ':' and '_'", spec.label));
  if (find(spec.label)) return fail(fmt::format("a window with label `{}` already exists", spec.label));
  std::string url = spec.url.value_or(fmt::format("{}/index.html", config::kAppOrigin));

  auto owned = std::make_unique<ShellWindow>();
  ShellWindow* w = owned.get();
  w->label = spec.label;
  w->home_origin = origin_of(url.c_str());
  w->content = make_content_manager();

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  if (options_.console_to_stdout) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         w->content, "settings", settings, nullptr));
  g_object_unref(settings);

  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w->window, spec.title.c_str());
  gtk_window_set_default_size(w->window, static_cast<int>(std::lround(spec.inner_width)),
                              static_cast<int>(std::lround(spec.inner_height)));
  if (config) {
    if (config->min_width || config->min_height) {
      GdkGeometry hints{};
      hints.min_width = static_cast<int>(config->min_width.value_or(0));
      hints.min_height = static_cast<int>(config->min_height.value_or(0));
      gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(w->window, config->resizable);
    gtk_window_set_decorated(w->window, config->decorations);
    if (config->maximized) gtk_window_maximize(w->window);
  }
  const auto& icon = context_->default_icon;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, config::kIconSide,
                                               config::kIconSide, config::kIconSide * 4, nullptr, nullptr);
  gtk_window_set_icon(w->window, pixbuf);
  g_object_unref(pixbuf);

  w->box = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  gtk_box_pack_end(w->box, GTK_WIDGET(w->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->box));

  g_signal_connect(w->view, "decide-policy", G_CALLBACK(WindowSignals::decide_policy), w);
  g_signal_connect(w->view, "create", G_CALLBACK(WindowSignals::create), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(WindowSignals::load_changed), w);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(WindowSignals::button_press), w);
  g_signal_connect(w->view, "button-release-event", G_CALLBACK(WindowSignals::button_release), w);
  g_signal_connect(w->window, "key-press-event", G_CALLBACK(WindowSignals::key_press), nullptr);
  g_signal_connect(w->window, "destroy",
                   G_CALLBACK(+[](GtkWidget* widget, gpointer self) { static_cast<Shell*>(self)->forget(widget); }),
                   this);
  if (options_.report_timing && spec.label == config::kMainWindowLabel) {
    g_signal_connect(w->window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       report_timing(*static_cast<Shell*>(self), "window-shown");
                       return FALSE;
                     }),
                     this);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
                       if (ev == WEBKIT_LOAD_FINISHED) report_timing(*static_cast<Shell*>(self), "page-loaded");
                     }),
                     this);
  }

  windows_.emplace(spec.label, std::move(owned));
  if (menu_) install_menu(*w);
  gtk_widget_show_all(GTK_WIDGET(w->box));
  if (visible) gtk_widget_show(GTK_WIDGET(w->window));
  webkit_web_view_load_uri(w->view, url.c_str());
  return w;
}

Result<void> Shell::create_window(const WindowSpec& spec) {
  return run_on_main([&]() -> Result<void> {
    auto opened = open_window(spec, nullptr, true);
    if (!opened) return fail(opened.error());
    return {};
  });
}

bool Shell::exists(std::string_view label) {
  return run_on_main([&] { return find(label) != nullptr; });
}

Result<void> Shell::close(std::string_view label) {
  return run_on_main([&]() -> Result<void> {
    ShellWindow* w = find(label);
    if (!w) return no_window(label);
    gtk_window_close(w->window);
    return {};
  });
}

Result<void> Shell::set_title(std::string_view label, std::string_view title) {
  return run_on_main([&]() -> Result<void> {
    ShellWindow* w = find(label);
    if (!w) return no_window(label);
    gtk_window_set_title(w->window, std::string(title).c_str());
    return {};
  });
}

Result<PhysicalPosition> Shell::outer_position(std::string_view label) {
  return run_on_main([&]() -> Result<PhysicalPosition> {
    ShellWindow* w = find(label);
    if (!w) return no_window(label);
    int scale = scale_of(w->window);
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window))) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      return PhysicalPosition{frame.x * scale, frame.y * scale};
    }
    int x = 0, y = 0;
    gtk_window_get_position(w->window, &x, &y);
    return PhysicalPosition{x * scale, y * scale};
  });
}

Result<PhysicalSize> Shell::outer_size(std::string_view label) {
  return run_on_main([&]() -> Result<PhysicalSize> {
    ShellWindow* w = find(label);
    if (!w) return no_window(label);
    int scale = scale_of(w->window);
    int width = 0, height = 0;
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
        gdk && gtk_widget_get_mapped(GTK_WIDGET(w->window))) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      width = frame.width, height = frame.height;
    } else {
      gtk_window_get_size(w->window, &width, &height);
    }
    return PhysicalSize{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
  });
}

Result<void> Shell::set_outer_position(std::string_view label, PhysicalPosition position) {
  return run_on_main([&]() -> Result<void> {
    ShellWindow* w = find(label);
    if (!w) return no_window(label);
    int scale = scale_of(w->window);
    // The default gravity places the frame's top-left corner: the outer position.
    gtk_window_move(w->window, position.x / scale, position.y / scale);
    return {};
  });
}

Result<void> Shell::set_outer_size(std::string_view label, PhysicalSize size) {
  return run_on_main([&]() -> Result<void> {
    ShellWindow* w = find(label);
    if (!w) return no_window(label);
    int scale = scale_of(w->window);
    // Take the frame off so the outer size, not the content, ends up as asked.
    int frame_w = 0, frame_h = 0;
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
        gdk && gtk_widget_get_mapped(GTK_WIDGET(w->window))) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      int inner_w = 0, inner_h = 0;
      gtk_window_get_size(w->window, &inner_w, &inner_h);
      frame_w = std::max(0, frame.width - inner_w), frame_h = std::max(0, frame.height - inner_h);
    }
    int width = std::max(1, static_cast<int>(size.width) / scale - frame_w);
    int height = std::max(1, static_cast<int>(size.height) / scale - frame_h);
    if (gtk_widget_get_realized(GTK_WIDGET(w->window)))
      gtk_window_resize(w->window, width, height);
    else
      gtk_window_set_default_size(w->window, width, height);
    return {};
  });
}

Result<bool> Shell::is_maximized(std::string_view label) {
  return run_on_main([&]() -> Result<bool> {
    ShellWindow* w = find(label);
    if (!w) return no_window(label);
    return static_cast<bool>(gtk_window_is_maximized(w->window));
  });
}

Result<void> Shell::maximize(std::string_view label) {
  return run_on_main([&]() -> Result<void> {
    ShellWindow* w = find(label);
    if (!w) return no_window(label);
    gtk_window_maximize(w->window);
    return {};
  });
}

Result<void> Shell::show(std::string_view label) {
  return run_on_main([&]() -> Result<void> {
    ShellWindow* w = find(label);
    if (!w) return no_window(label);
    gtk_window_present(w->window);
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

Result<void> Shell::evaluate_script(std::string_view label, std::string script) {
  return run_on_main([&]() -> Result<void> {
    ShellWindow* w = find(label);
    if (!w) return no_window(label);
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  });
}

// ---- the native menu -----------------------------------------------------------------------

namespace {

struct MenuContext {
  Shell* shell;
  std::string text;  // predefined items: the window whose bar holds them; items: their id
};

void run_predefined(Shell& shell, const std::string& label, PredefinedMenuItem which) {
  ShellWindow* w = shell.find(label);
  if (!w) return;
  const char* command = nullptr;
  switch (which) {
    case PredefinedMenuItem::Undo:
      command = WEBKIT_EDITING_COMMAND_UNDO;
      break;
    case PredefinedMenuItem::Redo:
      command = WEBKIT_EDITING_COMMAND_REDO;
      break;
    case PredefinedMenuItem::Cut:
      command = WEBKIT_EDITING_COMMAND_CUT;
      break;
    case PredefinedMenuItem::Copy:
      command = WEBKIT_EDITING_COMMAND_COPY;
      break;
    case PredefinedMenuItem::Paste:
      command = WEBKIT_EDITING_COMMAND_PASTE;
      break;
    case PredefinedMenuItem::SelectAll:
      command = WEBKIT_EDITING_COMMAND_SELECT_ALL;
      break;
    case PredefinedMenuItem::Minimize:
      gtk_window_iconify(w->window);
      return;
    case PredefinedMenuItem::Maximize:
      gtk_window_maximize(w->window);
      return;
  }
  webkit_web_view_execute_editing_command(w->view, command);
}

struct PredefinedLook {
  const char* label;
  const char* accelerator;
};

PredefinedLook predefined_look(PredefinedMenuItem which) {
  switch (which) {
    case PredefinedMenuItem::Undo:
      return {"_Undo", "<Control>z"};
    case PredefinedMenuItem::Redo:
      return {"_Redo", "<Control><Shift>z"};
    case PredefinedMenuItem::Cut:
      return {"Cu_t", "<Control>x"};
    case PredefinedMenuItem::Copy:
      return {"_Copy", "<Control>c"};
    case PredefinedMenuItem::Paste:
      return {"_Paste", "<Control>v"};
    case PredefinedMenuItem::SelectAll:
      return {"Select _All", "<Control>a"};
    case PredefinedMenuItem::Minimize:
      return {"_Minimize", "<Control>m"};
    case PredefinedMenuItem::Maximize:
      return {"Ma_ximize", ""};
  }
  return {"", ""};
}

void add_accelerator(GtkWidget* item, GtkAccelGroup* accel, const std::string& accelerator) {
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(accelerator.c_str(), &key, &mods);
  if (key) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
}

GtkWidget* build_menu(Shell& shell, const std::string& label, GtkAccelGroup* accel,
                      const std::vector<MenuEntry>& entries);

GtkWidget* build_entry(Shell& shell, const std::string& label, GtkAccelGroup* accel, const MenuEntry& e) {
  switch (e.kind) {
    case MenuEntry::Kind::Separator:
      return gtk_separator_menu_item_new();
    case MenuEntry::Kind::Submenu: {
      GtkWidget* item = gtk_menu_item_new_with_label(e.label.c_str());
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(shell, label, accel, e.entries));
      gtk_widget_set_sensitive(item, e.enabled);
      return item;
    }
    case MenuEntry::Kind::Predefined: {
      auto look = predefined_look(e.predefined);
      GtkWidget* item = gtk_menu_item_new_with_mnemonic(look.label);
      add_accelerator(item, accel, look.accelerator);
      auto* ctx = new MenuContext{&shell, label};
      g_object_set_data(G_OBJECT(item), "orbin-predefined", GINT_TO_POINTER(static_cast<int>(e.predefined)));
      g_signal_connect_data(
          item, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer data) {
            auto* c = static_cast<MenuContext*>(data);
            auto which =
                static_cast<PredefinedMenuItem>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(self), "orbin-predefined")));
            run_predefined(*c->shell, c->text, which);
          }),
          ctx, +[](gpointer data, GClosure*) { delete static_cast<MenuContext*>(data); }, GConnectFlags{});
      return item;
    }
    case MenuEntry::Kind::Item: {
      GtkWidget* item = gtk_menu_item_new_with_label(e.label.c_str());
      gtk_widget_set_sensitive(item, e.enabled);
      if (e.accelerator) add_accelerator(item, accel, gtk_accelerator(*e.accelerator));
      auto* ctx = new MenuContext{&shell, e.id};
      g_signal_connect_data(
          item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* c = static_cast<MenuContext*>(data);
            if (c->shell->menu_handler) c->shell->menu_handler(c->shell->app(), c->text);
          }),
          ctx, +[](gpointer data, GClosure*) { delete static_cast<MenuContext*>(data); }, GConnectFlags{});
      return item;
    }
  }
  return gtk_separator_menu_item_new();
}

GtkWidget* build_menu(Shell& shell, const std::string& label, GtkAccelGroup* accel,
                      const std::vector<MenuEntry>& entries) {
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), accel);
  for (const auto& e : entries) gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_entry(shell, label, accel, e));
  return menu;
}

}  // namespace

void Shell::install_menu(ShellWindow& w) {
  if (w.menu_bar) gtk_widget_destroy(w.menu_bar);
  if (w.accel) {
    gtk_window_remove_accel_group(w.window, w.accel);
    g_object_unref(w.accel);
  }
  w.accel = gtk_accel_group_new();
  gtk_window_add_accel_group(w.window, w.accel);
  w.menu_bar = gtk_menu_bar_new();
  for (const auto& sub : menu_->submenus)
    gtk_menu_shell_append(GTK_MENU_SHELL(w.menu_bar), build_entry(*this, w.label, w.accel, sub));
  gtk_box_pack_start(w.box, w.menu_bar, FALSE, FALSE, 0);
  gtk_widget_show_all(w.menu_bar);
}

Result<void> Shell::set_menu(const MenuBar& bar) {
  return run_on_main([&]() -> Result<void> {
    for (const auto& sub : bar.submenus)
      if (sub.kind != MenuEntry::Kind::Submenu) return fail("the menu bar holds only submenus");
    menu_ = bar;
    for (ShellWindow* w : all_windows()) install_menu(*w);
    return {};
  });
}

// ---- calls ---------------------------------------------------------------------------------

void Shell::dispatch(ShellWindow& window, std::string name, CallBody body, Reply reply,
                     std::vector<RepeatedKey> repeated_keys) {
  CommandCall call{std::move(name), std::move(body), window.label, std::move(reply), std::move(repeated_keys)};
  if (dispatcher && dispatcher(call)) return;
  call.reply.err(messages::command_not_found(call.name));
}

// ---- the desktop host ------------------------------------------------------------------------

DesktopAppHost::DesktopAppHost(DesktopOptions options) : shell_(std::make_unique<Shell>(std::move(options))) {}
DesktopAppHost::~DesktopAppHost() = default;

// The dialog, opener and updater add-ons are built into the shell; the updater answers
// nothing (see run_plugin_command).
void DesktopAppHost::register_addon(Addon) {}
AppHandle& DesktopAppHost::app() { return shell_->app(); }
void DesktopAppHost::install_setup(SetupStep step) { shell_->setup = std::move(step); }
void DesktopAppHost::install_menu_handler(MenuHandler handler) { shell_->menu_handler = std::move(handler); }
void DesktopAppHost::install_dispatcher(CommandHandler dispatcher) { shell_->dispatcher = std::move(dispatcher); }
Result<void> DesktopAppHost::build(std::unique_ptr<config::AppContext> context) {
  return shell_->build(std::move(context));
}
int DesktopAppHost::run_loop() { return shell_->run_loop(); }

}  // namespace orbin::shell
