#include "shell/shell.hpp"

#include <fmt/format.h>
#include <glib-unix.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "config/asset_serving.hpp"
#include "core/messages.hpp"
#include "platform/dirs.hpp"
#include "platform/random.hpp"
#include "text/hex.hpp"

namespace orbin::shell {
namespace {

std::thread::id g_main_thread;

void report_timing(const Shell& shell, const char* what) {
  if (!shell.options().report_timing) return;
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::fprintf(stderr, "orbin-timing %s %lld\n", what, static_cast<long long>(now.count()));
  std::fflush(stderr);
}

bool label_allowed(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label)
    if (!(g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

}  // namespace

std::string random_key() {
  std::array<std::uint8_t, 16> bytes;
  platform::fill_random(bytes);
  return to_hex(bytes);
}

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
      end_deliveries(*it->second);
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

// The navigations a page hears of before they happen, by the name it is told.
const char* navigation_kind(WebKitNavigationType type) {
  switch (type) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
      return "link";
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      return "form";
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
      return "history";
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
      return "reload";
    default:
      return nullptr;
  }
}

// The context-menu items kept, by the name the test runs are told.
std::optional<std::string_view> editing_item_name(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      return "copy";
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      return "cut";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      return "paste";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      return "paste_as_plain_text";
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      return "delete";
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return "select_all";
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
      return "input_methods";
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
      return "unicode";
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
      return "insert_emoji";
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      return "spelling_guess";
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
      return "no_guesses_found";
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
      return "ignore_spelling";
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
      return "learn_spelling";
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return "ignore_grammar";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
      return "copy_link";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
      return "copy_image";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
      return "copy_image_url";
    default:
      return std::nullopt;
  }
}

constexpr guint kNormalFrameDelayMs = 300;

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
    if (origin != config::kAppOrigin && origin != w->home_origin) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // The page's own navigations (location.assign and the like) go ahead; any other is the
    // page's to allow.
    if (const char* kind = navigation_kind(webkit_navigation_action_get_navigation_type(nav))) {
      // A page whose process ended has nothing to say.
      if (!w->page_ended && w->shell->on_app_origin(*w) && !webkit_web_view_is_loading(w->view)) {
        w->shell->ask_page_to_navigate(*w, decision, uri, kind);
        return TRUE;
      }
    }
    return FALSE;
  }

  // The web view's own menu keeps only what edits or copies: no navigation (Back, Forward, Stop,
  // Reload), no Inspect Element, nothing that opens or downloads. Nothing left, no menu.
  static gboolean context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                               gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    std::vector<std::string_view> kept;
    bool separator_due = false;
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* at = items; at; at = at->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(at->data);
      if (webkit_context_menu_item_is_separator(item)) {
        // Only between kept items, one at a time.
        webkit_context_menu_remove(menu, item);
        separator_due = !kept.empty();
        continue;
      }
      auto name = editing_item_name(webkit_context_menu_item_get_stock_action(item));
      if (!name) {
        webkit_context_menu_remove(menu, item);
        continue;
      }
      if (separator_due) {
        webkit_context_menu_insert(menu, webkit_context_menu_item_new_separator(),
                                   static_cast<gint>(g_list_index(webkit_context_menu_get_items(menu), item)));
        separator_due = false;
      }
      kept.push_back(*name);
    }
    g_list_free(items);
    if (w->shell->options().report_context_menus) {
      std::fprintf(stderr, "orbin-context-menu %s\n", Json(kept).dump().c_str());
      std::fflush(stderr);
    }
    return kept.empty();
  }

  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    // A new document has listeners of its own.
    if (event == WEBKIT_LOAD_COMMITTED) {
      w->listeners.clear();
      w->long_answers.clear();
      ++w->document;
    }
    if (event == WEBKIT_LOAD_FINISHED && std::exchange(w->page_ended, false) && w->notice) {
      std::string text = fmt::format("The page stopped: {}. It was loaded again and offered back the edits it kept.",
                                     w->page_end_reason);
      gtk_label_set_text(GTK_LABEL(w->notice_text), text.c_str());
    }
  }

  // The window's close box, the window manager's close or gtk_window_close (close_window).
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    w->shell->ask_page_to_close(*w);
    return TRUE;  // the window goes only when the page agrees or does not answer
  }

  // A frame is taken for the normal one a moment after it is seen: the window manager may
  // report the size of a maximize before the maximized state itself, and the state of an
  // un-maximize before its size.
  static gboolean configure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    if (std::exchange(w->normal_frame_due, true)) return FALSE;
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kNormalFrameDelayMs,
        +[](gpointer label) -> gboolean {
          auto* shell = static_cast<std::pair<Shell*, std::string>*>(label);
          if (ShellWindow* seen = shell->first->find(shell->second)) {
            seen->normal_frame_due = false;
            // A window shown maximized gets its pending size once it is un-maximized, from
            // the frame it has then.
            shell->first->apply_pending_outer_size(*seen);
            shell->first->note_normal_frame(*seen);
          }
          return G_SOURCE_REMOVE;
        },
        new std::pair<Shell*, std::string>(w->shell, w->label),
        +[](gpointer label) { delete static_cast<std::pair<Shell*, std::string>*>(label); });
    return FALSE;
  }

  static void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    w->shell->page_process_ended(*w, reason);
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
  w->shell = this;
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
  g_signal_connect(w->view, "context-menu", G_CALLBACK(WindowSignals::context_menu), w);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(WindowSignals::web_process_terminated), w);
  g_signal_connect(w->window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* shown = static_cast<ShellWindow*>(data);
                     shown->shell->apply_pending_outer_size(*shown);
                     return FALSE;
                   }),
                   w);
  g_signal_connect(w->window, "configure-event", G_CALLBACK(WindowSignals::configure), w);
  g_signal_connect_after(w->window, "window-state-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
                           auto* changed = static_cast<ShellWindow*>(data);
                           changed->shell->note_window_state(*changed, event->new_window_state);
                           return FALSE;
                         }),
                         w);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(WindowSignals::button_press), w);
  g_signal_connect(w->view, "button-release-event", G_CALLBACK(WindowSignals::button_release), w);
  g_signal_connect(w->window, "key-press-event", G_CALLBACK(WindowSignals::key_press), nullptr);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(WindowSignals::delete_event), w);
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
  return on_window(label, [&](ShellWindow& w) -> Result<void> {
    gtk_window_close(w.window);
    return {};
  });
}

namespace {

// The page's say on a close request: a cancelable "orbin-close-requested" event on its window
// object. A listener that calls preventDefault() keeps the window open; the page closes it
// later with close_window, and then lets that request through.
constexpr const char* kCloseRequestScript =
    "window.dispatchEvent(new CustomEvent('orbin-close-requested', { cancelable: true }))";
// A page that has not answered by then (busy, or stuck) is closed all the same; a navigation
// it has not answered is the user's to allow.
constexpr guint kPageAnswerWaitMs = 3000;

struct Asking {
  std::function<void(bool)> answered;  // once
  GtkWidget* dialog = nullptr;         // the user's question while the page is silent
};

void settle(const std::shared_ptr<Asking>& asking, bool value) {
  auto run = std::exchange(asking->answered, nullptr);
  if (!run) return;
  if (GtkWidget* dialog = std::exchange(asking->dialog, nullptr)) gtk_widget_destroy(dialog);
  run(value);
}

// A question that stands for a page that cannot answer.
struct SilentQuestion {
  GtkWindow* parent;
  const char* title;
  const char* message;
  const char* go;  // the button that lets it happen
};

// Runs `script`, the dispatch of a cancelable event, in the page and tells `answered` once
// whether the event was let through: dispatchEvent answers false when a listener cancelled it;
// a failure (no page to answer) lets it through. When the page does not answer within the wait
// the user is asked `silent`, or without one it is let through; an answer of the page that
// comes while the user is being asked still settles it.
void ask_page(WebKitWebView* view, const std::string& script, std::function<void(bool)> answered,
              std::optional<SilentQuestion> silent = std::nullopt) {
  using Asked = std::pair<std::shared_ptr<Asking>, std::optional<SilentQuestion>>;
  auto asking = std::make_shared<Asking>(Asking{std::move(answered)});
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Asking>> asked(static_cast<std::shared_ptr<Asking>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        bool let_through = !value || !jsc_value_is_boolean(value) || jsc_value_to_boolean(value);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        settle(*asked, let_through);
      },
      new std::shared_ptr<Asking>(asking));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kPageAnswerWaitMs,
      +[](gpointer data) -> gboolean {
        auto& [asked, question] = *static_cast<Asked*>(data);
        if (!asked->answered) return G_SOURCE_REMOVE;
        if (!question) {
          settle(asked, true);
          return G_SOURCE_REMOVE;
        }
        asked->dialog =
            ask_user(question->parent, question->title, question->message, question->go, [asking = asked](bool go) {
              asking->dialog = nullptr;  // it goes by itself
              settle(asking, go);
            });
        return G_SOURCE_REMOVE;
      },
      new Asked(asking, silent), +[](gpointer data) { delete static_cast<Asked*>(data); });
}

}  // namespace

GtkWidget* ask_user(GtkWindow* parent, const char* title, const char* message, const char* go,
                    std::function<void(bool)> answered) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", message);
  gtk_window_set_title(GTK_WINDOW(dialog), title);
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL, go, GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  using Once = std::function<void(bool)>;
  // A dialog destroyed unanswered (with its window, or because the page answered) is a no.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        if (auto run = std::exchange(*static_cast<Once*>(data), nullptr)) run(response == GTK_RESPONSE_ACCEPT);
        gtk_widget_destroy(GTK_WIDGET(self));
      }),
      new Once(std::move(answered)),
      +[](gpointer data, GClosure*) {
        std::unique_ptr<Once> once(static_cast<Once*>(data));
        if (*once) (*once)(false);
      },
      GConnectFlags(0));
  gtk_widget_show_all(dialog);
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL));
  return dialog;
}

void Shell::ask_page_to_close(ShellWindow& window) {
  if (window.close_request != 0) return;  // the page (or the user) is still being asked
  // A page whose process ended cannot answer; what it kept of its edits waits for the next
  // start, and the user hears so before the window goes.
  if (window.page_ended) {
    window.close_request = next_close_request_++;
    ask_user(window.window, "The page has stopped",
             "The page has stopped. Edits it kept are offered again when the editor starts. Close the window?", "Close",
             [this, label = window.label, request = window.close_request](bool close) {
               close_request_answered(label, request, close);
             });
    return;
  }
  // Pages of other origins, and pages still loading, have no say.
  if (!on_app_origin(window) || webkit_web_view_is_loading(window.view)) {
    gtk_widget_destroy(GTK_WIDGET(window.window));
    return;
  }
  window.close_request = next_close_request_++;
  ask_page(window.view, kCloseRequestScript, [this, label = window.label, request = window.close_request](bool close) {
    close_request_answered(label, request, close);
  });
}

void Shell::ask_page_to_navigate(ShellWindow& window, WebKitPolicyDecision* decision, const char* uri,
                                 const char* kind) {
  std::string script = fmt::format(
      "window.dispatchEvent(new CustomEvent('orbin-navigation-requested', "
      "{{ cancelable: true, detail: {{ url: {}, kind: '{}' }} }}))",
      Json(uri).dump(-1, ' ', false, Json::error_handler_t::replace), kind);
  // The navigation waits for the page's answer, holding its decision. A page busy past the wait
  // (parsing a large answer, say) may hold edits: it is left only when the user says so.
  g_object_ref(decision);
  ask_page(
      window.view, script,
      [decision](bool go) {
        if (go)
          webkit_policy_decision_use(decision);
        else
          webkit_policy_decision_ignore(decision);
        g_object_unref(decision);
      },
      SilentQuestion{window.window, "The page is not answering", "The page is not answering. Leave it anyway?",
                     "Leave"});
}

void Shell::close_request_answered(std::string_view label, std::uint64_t request, bool close) {
  ShellWindow* w = find(label);
  // Answered already (by the page or by the wait running out), or the window is gone.
  if (!w || w->close_request != request) return;
  w->close_request = 0;
  if (close) gtk_widget_destroy(GTK_WIDGET(w->window));
}

Result<void> Shell::set_title(std::string_view label, std::string_view title) {
  return on_window(label, [&](ShellWindow& w) -> Result<void> {
    gtk_window_set_title(w.window, std::string(title).c_str());
    return {};
  });
}

Result<void> Shell::show(std::string_view label) {
  return on_window(label, [&](ShellWindow& w) -> Result<void> {
    gtk_window_present(w.window);
    return {};
  });
}

Result<void> Shell::evaluate_script(std::string_view label, std::string script) {
  return on_window(label, [&](ShellWindow& w) -> Result<void> {
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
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

namespace {

// Ends within this long of each other count towards a page that keeps ending.
constexpr std::int64_t kPageEndWindowUs = std::int64_t{60} * G_USEC_PER_SEC;
constexpr std::size_t kReloadsAtMost = 3;
constexpr int kReloadResponse = 1;

const char* end_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it ran out of memory";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "it was ended";
    default:
      return "its process ended";
  }
}

}  // namespace

void Shell::page_process_ended(ShellWindow& w, WebKitWebProcessTerminationReason reason) {
  w.page_ended = true;
  w.page_end_reason = end_reason(reason);
  // A close the page was asked about is not answered by its end: the window stays, and a close
  // asked for now is the user's to answer.
  w.close_request = 0;
  // Nothing of the page is left to hear events or fetch answers.
  w.listeners.clear();
  w.long_answers.clear();
  w.outbox.clear();
  end_deliveries(w);
  std::int64_t now = g_get_monotonic_time();
  std::erase_if(w.page_ends, [&](std::int64_t at) { return now - at > kPageEndWindowUs; });
  w.page_ends.push_back(now);
  bool reload = w.page_ends.size() <= kReloadsAtMost;

  if (!w.notice) {
    w.notice = gtk_info_bar_new();
    gtk_info_bar_set_message_type(GTK_INFO_BAR(w.notice), GTK_MESSAGE_WARNING);
    gtk_info_bar_set_show_close_button(GTK_INFO_BAR(w.notice), TRUE);
    gtk_info_bar_add_button(GTK_INFO_BAR(w.notice), "Reload", kReloadResponse);
    w.notice_text = gtk_label_new(nullptr);
    gtk_label_set_line_wrap(GTK_LABEL(w.notice_text), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(w.notice))), w.notice_text);
    g_signal_connect(w.notice, "response", G_CALLBACK(+[](GtkInfoBar* bar, gint response, gpointer data) {
                       auto* self = static_cast<ShellWindow*>(data);
                       if (response == kReloadResponse) webkit_web_view_reload(self->view);
                       gtk_widget_hide(GTK_WIDGET(bar));
                     }),
                     &w);
    gtk_box_pack_start(w.box, w.notice, FALSE, FALSE, 0);
  }
  std::string text =
      reload ? fmt::format("The page stopped: {}. It is being loaded again; edits it kept are offered back.",
                           w.page_end_reason)
             : fmt::format(
                   "The page stopped again: {}. It was not loaded again; Reload tries once more. Edits it "
                   "kept are offered back when it loads.",
                   w.page_end_reason);
  gtk_label_set_text(GTK_LABEL(w.notice_text), text.c_str());
  gtk_widget_show_all(w.notice);
  if (options_.report_page_ends) {
    std::fprintf(stderr, "orbin-page-ended %s\n",
                 Json{{"label", w.label}, {"text", text}, {"reload", reload}}.dump().c_str());
    std::fflush(stderr);
  }
  if (reload) webkit_web_view_reload(w.view);
}

void Shell::keep_long_answer(ShellWindow& window, std::string key, std::shared_ptr<const std::string> text) {
  window.long_answers.keep(std::move(key), std::move(text), LongAnswers::Clock::now());
  if (std::exchange(long_answer_sweep_pending_, true)) return;
  // One sweep over every window while any answer is kept, a few times per idle period.
  g_timeout_add_seconds(
      static_cast<guint>(kLongAnswerIdle.count() / 4),
      +[](gpointer data) -> gboolean {
        auto* shell = static_cast<Shell*>(data);
        bool left = false;
        for (ShellWindow* w : shell->all_windows()) left |= w->long_answers.drop_idle(LongAnswers::Clock::now());
        shell->long_answer_sweep_pending_ = left;
        return left ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      this);
}

// ---- the desktop host ------------------------------------------------------------------------

DesktopAppHost::DesktopAppHost(DesktopOptions options) : shell_(std::make_unique<Shell>(std::move(options))) {}
DesktopAppHost::~DesktopAppHost() = default;

void DesktopAppHost::register_addon(Addon addon) { shell_->addons.insert(addon); }
AppHandle& DesktopAppHost::app() { return shell_->app(); }
void DesktopAppHost::install_setup(SetupStep step) { shell_->setup = std::move(step); }
void DesktopAppHost::install_menu_handler(MenuHandler handler) { shell_->menu_handler = std::move(handler); }
void DesktopAppHost::install_dispatcher(CommandHandler dispatcher) { shell_->dispatcher = std::move(dispatcher); }
Result<void> DesktopAppHost::build(std::unique_ptr<config::AppContext> context) {
  return shell_->build(std::move(context));
}
int DesktopAppHost::run_loop() { return shell_->run_loop(); }

}  // namespace orbin::shell
