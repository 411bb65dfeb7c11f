// The shell's own add-ons, reached as "plugin:<add-on>|<command>" once the permission check
// has let the call through. Built: event, dialog, shell (open), window (queries, dragging,
// maximize toggle), webview, app, updater. The other add-ons the tables know answer "Command
// {} not found"; an add-on nobody knows, or one of the dialog, shell and updater add-ons that
// start-up did not register, answers "plugin {} not found".
#include <fmt/format.h>

#include "config/permissions.hpp"
#include "core/messages.hpp"
#include "platform/dirs.hpp"
#include "shell/shell.hpp"
#include "update/session.hpp"

namespace orbin::shell {
namespace {

// Answers the page's calls to the shell's built-in add-ons. run_plugin_command is the way in: it
// checks that the add-on is registered, then hands the arguments and the Reply to one function per
// add-on. Window, webview and app functions return a Result, which answer turns into the reply at
// once. A dialog instead parks its Reply in a heap record until GTK reports the user's response,
// and an updater step carries it to a worker. Arguments are JSON of unknown shape, so their types
// are checked before use. Positions and sizes read from GTK are multiplied by the scale factor
// before they are sent.
std::optional<std::string> text_arg(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Anything but a JSON true counts as false: a missing key, null, the number 1 and the string
// "true" alike. A caller therefore cannot tell an absent flag from one that was switched off.
bool flag_arg(const Json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Callers pass the command first and the key second, while invalid_args takes the key first. Both
// are string views, so the compiler would not notice a swap.
std::string missing_arg(std::string_view command, std::string_view key) {
  return messages::invalid_args(key, command, messages::missing_required_key(command, key));
}

// Letters and digits are ASCII only, so each byte of a multi-byte UTF-8 character fails the test.
// "files:changed/a-1" passes; "files.changed" and the empty name do not.
bool event_name_allowed(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!(g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

Json position_json(std::int32_t x, std::int32_t y) { return Json{{"x", x}, {"y", y}}; }
Json size_json(std::uint32_t w, std::uint32_t h) { return Json{{"width", w}, {"height", h}}; }

// A monitor without a name is sent with `name` as null, so the key is present either way.
Json monitor_json(const MonitorInfo& m) {
  return Json{{"name", json_or_null(m.name)},
              {"position", position_json(m.position.x, m.position.y)},
              {"size", size_json(m.size.width, m.size.height)},
              {"scaleFactor", m.scale_factor}};
}

// ---- event -----------------------------------------------------------------------------------

void event_command(Shell& shell, ShellWindow& caller, const std::string& command, const Json& args, Reply reply) {
  // Read before the command is known, but checked only for the four commands that need it. An
  // unknown command thus falls through to "not found" instead of complaining about a missing
  // event. Past this check `*event` may be dereferenced in the branches below.
  auto event = text_arg(args, "event");
  if (command == "listen" || command == "unlisten" || command == "emit" || command == "emit_to") {
    if (!event) return reply.err(missing_arg(command, "event"));
    if (!event_name_allowed(*event))
      return reply.err("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  if (command == "listen") {
    // The id goes back to the page, which must hand it in again as `eventId`, with the same event
    // name, to unlisten.
    std::uint32_t id = next_listener_id(shell);
    caller.listeners[*event].insert(id);
    return reply.ok(id);
  }
  if (command == "unlisten") {
    // A negative or fractional number is not unsigned JSON, so it gets the same answer as a
    // missing `eventId`.
    auto id = args.is_object() ? args.find("eventId") : args.end();
    if (id == args.end() || !id->is_number_unsigned()) return reply.err(missing_arg(command, "eventId"));
    // find rather than operator[], so that unlistening to an unknown event adds no empty entry. An
    // unknown event or id still answers ok, which makes a repeated unlisten harmless.
    if (auto it = caller.listeners.find(*event); it != caller.listeners.end())
      it->second.erase(id->get<std::uint32_t>());
    return reply.ok(nullptr);
  }
  // operator[] on a const object needs the key to exist, hence the contains test first. A missing
  // payload is sent on as null.
  Json payload = args.is_object() && args.contains("payload") ? args["payload"] : Json(nullptr);
  if (command == "emit") {
    shell.app().events().emit(*event, payload);
    return reply.ok(nullptr);
  }
  if (command == "emit_to") {
    // The target may be a plain string or an object with a `label`: "main" and {"label": "main"}
    // both give "main". An object without a string label ends as a missing `target`.
    std::optional<std::string> target = text_arg(args, "target");
    if (!target && args.is_object() && args.contains("target")) target = text_arg(args["target"], "label");
    if (!target) return reply.err(missing_arg(command, "target"));
    shell.queue_event(*event, payload, *target);
    return reply.ok(nullptr);
  }
  reply.err(messages::command_not_found(command));
}

// ---- dialog ----------------------------------------------------------------------------------

struct PendingDialog {
  // Moved in when the dialog is created and answered by its response handler, since the command
  // function has returned by then.
  Reply reply;
  // Decides the shape of a file answer: a list when true, a single path when false. Message
  // dialogs do not read it.
  bool multiple = false;
  std::string kind;  // "open", "save", "message", "ask", "confirm"
};

// Extensions come without a dot and become glob patterns: "png" turns into "*.png". Entries that
// are not strings are passed over, and a `filters` value that is no array adds no filter.
void add_filters(GtkFileChooser* chooser, const Json& args) {
  if (!args.is_object() || !args.contains("filters") || !args["filters"].is_array()) return;
  for (const auto& f : args["filters"]) {
    GtkFileFilter* filter = gtk_file_filter_new();
    if (auto name = text_arg(f, "name")) gtk_file_filter_set_name(filter, name->c_str());
    if (f.contains("extensions") && f["extensions"].is_array())
      for (const auto& ext : f["extensions"])
        if (ext.is_string()) gtk_file_filter_add_pattern(filter, fmt::format("*.{}", ext.get<std::string>()).c_str());
    // The chooser takes over the new filter's floating reference, so nothing is released here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back the record that dialog_command released into the signal, so it is freed on every
  // way out. The handler may therefore run only once per dialog.
  std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
  Json answer = nullptr;  // cancel answers null
  if (response == GTK_RESPONSE_ACCEPT) {
    // GTK hands over both the list and its strings: each string is freed once it has been copied
    // into the JSON, then the list nodes go. Files without a local path are not in the list, so it
    // can be empty even after an accept.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    Json paths = Json::array();
    for (GSList* f = files; f; f = f->next) {
      paths.push_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    // With `multiple`, one chosen file still answers as a list: ["/tmp/a"]. Without it the answer
    // is "/tmp/a" itself, or null when there is no path.
    if (pending->multiple)
      answer = paths;
    else if (!paths.empty())
      answer = paths[0];
  }
  pending->reply.ok(answer);
  // Drops the reference from gtk_file_chooser_native_new. A native chooser is no widget and its
  // parent window does not own it, so without this it would leak.
  g_object_unref(dialog);
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
  // A plain message has nothing to decide, so it answers null however it was closed. For "ask" and
  // "confirm", No, Cancel and closing the dialog all answer false.
  if (pending->kind == "message")
    pending->reply.ok(nullptr);
  else
    pending->reply.ok(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void dialog_command(ShellWindow& caller, const std::string& command, const Json& args, Reply reply) {
  if (command == "open" || command == "save") {
    bool directory = flag_arg(args, "directory");
    // "save" wins over `directory`: the flag changes the action, and the title below, only for
    // "open".
    GtkFileChooserAction action = command == "save" ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory       ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = text_arg(args, "title")
                            .value_or(command == "save" ? "Save File"
                                      : directory       ? "Open Folder"
                                                        : "Open File");
    // The two null labels leave the accept and cancel buttons with GTK's default texts.
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), caller.window, action, nullptr, nullptr);
    auto* native = GTK_FILE_CHOOSER(chooser);
    // Held back for "save", where GTK does not support choosing several files. The same value goes
    // into the record, so the answer's shape agrees with what the user could select.
    bool multiple = command == "open" && flag_arg(args, "multiple");
    gtk_file_chooser_set_select_multiple(native, multiple);
    if (command == "save") gtk_file_chooser_set_do_overwrite_confirmation(native, TRUE);
    if (auto path = text_arg(args, "defaultPath")) {
      // An existing folder is simply opened, whichever command was called. Any other path is
      // handled by command below.
      if (g_file_test(path->c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(native, path->c_str());
      } else if (command == "save") {
        // The file to be saved may not exist yet, so the path is split: "/tmp/a.txt" opens "/tmp"
        // and puts "a.txt" in the name field. GTK's set_filename is meant for files that exist.
        // Both parts are newly allocated and freed here.
        gchar* dir = g_path_get_dirname(path->c_str());
        gchar* base = g_path_get_basename(path->c_str());
        gtk_file_chooser_set_current_folder(native, dir);
        gtk_file_chooser_set_current_name(native, base);
        g_free(dir);
        g_free(base);
      } else {
        gtk_file_chooser_set_filename(native, path->c_str());
      }
    } else {
      // Without a place of its own the chooser would open on its Recent page, where a typed
      // path leads nowhere.
      gtk_file_chooser_set_current_folder(native, g_get_home_dir());
    }
    add_filters(native, args);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // Ownership passes to the "response" signal: on_file_response wraps the pointer again and
    // frees it. `reply` is moved from here on, so this function must not answer any more. Showing
    // the dialog does not wait for the user.
    auto* pending = new PendingDialog{std::move(reply), multiple, command};
    g_signal_connect(chooser, "response", G_CALLBACK(on_file_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return;
  }
  if (command == "message" || command == "ask" || command == "confirm") {
    auto message = text_arg(args, "message");
    if (!message) return reply.err(missing_arg(command, "message"));
    // This is the severity the page asks for, not PendingDialog::kind, which holds the command
    // name.
    std::string kind = text_arg(args, "kind").value_or("info");
    // "error" and "warning" decide the icon for all three commands; any other kind leaves it to
    // the command. So "ask" without a kind shows the question icon, and "ask" with "warning" the
    // warning icon.
    GtkMessageType type = kind == "error"        ? GTK_MESSAGE_ERROR
                          : kind == "warning"    ? GTK_MESSAGE_WARNING
                          : command == "message" ? GTK_MESSAGE_INFO
                                                 : GTK_MESSAGE_QUESTION;
    GtkButtonsType buttons = command == "message" ? GTK_BUTTONS_OK
                             : command == "ask"   ? GTK_BUTTONS_YES_NO
                                                  : GTK_BUTTONS_OK_CANCEL;
    // The message is passed as an argument to "%s", not as the format, so that a text such as
    // "100% done" is shown as it is.
    GtkWidget* dialog = gtk_message_dialog_new(caller.window, GTK_DIALOG_MODAL, type, buttons, "%s", message->c_str());
    if (auto title = text_arg(args, "title")) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), command == "ask"       ? GTK_RESPONSE_YES
                                                        : command == "confirm" ? GTK_RESPONSE_OK
                                                                               : GTK_RESPONSE_OK);
    // The command goes into the record as its kind, which is how on_message_response tells a null
    // answer from a yes or no.
    auto* pending = new PendingDialog{std::move(reply), false, command};
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), pending);
    gtk_widget_show(dialog);
    return;
  }
  reply.err(messages::command_not_found(command));
}

// ---- shell -----------------------------------------------------------------------------------

void shell_command(const std::string& command, const Json& args, Reply reply) {
  if (command != "open") return reply.err(messages::command_not_found(command));
  auto path = text_arg(args, "path");
  if (!path) return reply.err(missing_arg(command, "path"));
  // Being allowed to call "open" is not enough: each path or address is also checked against the
  // configuration before anything is launched.
  if (!config::shell_open_allowed(*path)) return reply.err(fmt::format("Not allowed to open {}", *path));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(path->c_str(), nullptr, &error)) {
    // The text is copied out before g_clear_error frees the error that holds it.
    std::string text = error ? error->message : "cannot open";
    g_clear_error(&error);
    return reply.err(text);
  }
  reply.ok(nullptr);
}

// ---- window ----------------------------------------------------------------------------------

GdkWindowState gdk_state(ShellWindow& w) {
  // A window that is not realized has no GdkWindow yet. It then has no state flags, so each
  // has_state query answers false for it.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  return gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
}

std::string theme_of(ShellWindow& w) {
  GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(w.window));
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  // Dark if the application prefers it or a word of the theme's name starts with "dark", whatever
  // the case: "Adwaita-dark" is dark, "Adwaita" is light. The name is a copy from g_object_get and
  // may be null.
  bool dark = prefer_dark || (theme && g_str_match_string("dark", theme, TRUE));
  g_free(theme);
  return dark ? "dark" : "light";
}

bool has_state(ShellWindow& w, GdkWindowState flag) { return (gdk_state(w) & flag) != 0; }

// The primary monitor, or the one holding the window; the first one when there is no such.
Result<Json> monitor_of(Shell& shell, ShellWindow& w, bool primary) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = nullptr;
  if (primary)
    monitor = gdk_display_get_primary_monitor(display);
  else if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window)))
    monitor = gdk_display_get_monitor_at_window(display, gdk);
  // Reached with no monitor when none is marked primary or when the window is not realized yet.
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  // No monitor at all is a successful null, not an error.
  if (!monitor) return Json(nullptr);
  GdkRectangle g;
  gdk_monitor_get_geometry(monitor, &g);
  const int scale = scale_of(w.window);
  // GDK gives the geometry in logical pixels, so its corner is scaled before the shell looks up
  // its own record of the monitor. A corner at x 1920 with scale 2 is looked up at 3840. Going
  // through the shell gives this answer the same form as `available_monitors`.
  auto found = shell.monitor_from_point(g.x * scale, g.y * scale);
  if (!found) return fail(found.error());
  return *found ? monitor_json(**found) : Json(nullptr);
}

using WindowQuery = Result<Json> (*)(Shell& shell, ShellWindow& w, const Json& args);

// The window add-on's commands: the read-only queries and the two that act on the window.
const std::pair<std::string_view, WindowQuery> kWindowQueries[] = {
    {"title",
     [](Shell&, ShellWindow& w, const Json&) -> Result<Json> {
       // GTK returns null for a window that never got a title; the page gets an empty string
       // instead.
       const char* title = gtk_window_get_title(w.window);
       return Json(title ? title : "");
     }},
    {"scale_factor",
     [](Shell&, ShellWindow& w, const Json&) -> Result<Json> { return Json(static_cast<double>(scale_of(w.window))); }},
    {"theme", [](Shell&, ShellWindow& w, const Json&) -> Result<Json> { return Json(theme_of(w)); }},
    {"is_maximized",
     [](Shell&, ShellWindow& w, const Json&) -> Result<Json> {
       return Json(static_cast<bool>(gtk_window_is_maximized(w.window)));
     }},
    {"is_minimized",
     [](Shell&, ShellWindow& w, const Json&) -> Result<Json> {
       return Json(has_state(w, GDK_WINDOW_STATE_ICONIFIED));
     }},
    {"is_fullscreen",
     [](Shell&, ShellWindow& w, const Json&) -> Result<Json> {
       return Json(has_state(w, GDK_WINDOW_STATE_FULLSCREEN));
     }},
    {"is_always_on_top",
     [](Shell&, ShellWindow& w, const Json&) -> Result<Json> { return Json(has_state(w, GDK_WINDOW_STATE_ABOVE)); }},
    {"is_focused",
     [](Shell&, ShellWindow& w, const Json&) -> Result<Json> {
       return Json(static_cast<bool>(gtk_window_is_active(w.window)));
     }},
    {"is_visible",
     [](Shell&, ShellWindow& w, const Json&) -> Result<Json> {
       return Json(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w.window))));
     }},
    {"is_enabled",
     [](Shell&, ShellWindow& w, const Json&) -> Result<Json> {
       return Json(static_cast<bool>(gtk_widget_get_sensitive(GTK_WIDGET(w.window))));
     }},
    {"is_decorated",
     [](Shell&, ShellWindow& w, const Json&) -> Result<Json> {
       return Json(static_cast<bool>(gtk_window_get_decorated(w.window)));
     }},
    {"is_closable",
     [](Shell&, ShellWindow& w, const Json&) -> Result<Json> {
       return Json(static_cast<bool>(gtk_window_get_deletable(w.window)));
     }},
    {"is_resizable",
     [](Shell&, ShellWindow& w, const Json&) -> Result<Json> {
       return Json(static_cast<bool>(gtk_window_get_resizable(w.window)));
     }},
    {"is_maximizable",
     [](Shell&, ShellWindow& w, const Json&) -> Result<Json> {
       // Follows the resizable flag, in step with `internal_toggle_maximize`, which does nothing
       // on a window that cannot be resized.
       return Json(static_cast<bool>(gtk_window_get_resizable(w.window)));
     }},
    // This shell never takes away the minimize button.
    {"is_minimizable", [](Shell&, ShellWindow&, const Json&) -> Result<Json> { return Json(true); }},
    {"outer_position",
     [](Shell& shell, ShellWindow& w, const Json&) -> Result<Json> {
       auto p = shell.outer_position(w.label);
       if (!p) return fail(p.error());
       return position_json(p->x, p->y);
     }},
    {"outer_size",
     [](Shell& shell, ShellWindow& w, const Json&) -> Result<Json> {
       auto s = shell.outer_size(w.label);
       if (!s) return fail(s.error());
       return size_json(s->width, s->height);
     }},
    {"inner_position",
     [](Shell&, ShellWindow& w, const Json&) -> Result<Json> {
       const int scale = scale_of(w.window);
       int x = 0, y = 0;
       // Stays at 0, 0 while the window is not realized.
       if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window))) gdk_window_get_origin(gdk, &x, &y);
       return position_json(x * scale, y * scale);
     }},
    {"inner_size",
     [](Shell&, ShellWindow& w, const Json&) -> Result<Json> {
       const int scale = scale_of(w.window);
       int width = 0, height = 0;
       gtk_window_get_size(w.window, &width, &height);
       // GTK's size is in logical pixels: 800 by 600 at scale 2 is answered as 1600 by 1200.
       return size_json(static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale));
     }},
    {"available_monitors",
     [](Shell& shell, ShellWindow&, const Json&) -> Result<Json> {
       auto all = shell.monitors();
       if (!all) return fail(all.error());
       Json out = Json::array();
       for (const auto& m : *all) out.push_back(monitor_json(m));
       return out;
     }},
    {"primary_monitor",
     [](Shell& shell, ShellWindow& w, const Json&) -> Result<Json> { return monitor_of(shell, w, true); }},
    {"current_monitor",
     [](Shell& shell, ShellWindow& w, const Json&) -> Result<Json> { return monitor_of(shell, w, false); }},
    {"monitor_from_point",
     [](Shell& shell, ShellWindow&, const Json& args) -> Result<Json> {
       // x is tested first, so with both missing the error names x. This test also settles that
       // `args` is an object, which the y test relies on.
       if (!args.is_object() || !args.contains("x") || !args["x"].is_number())
         return fail(missing_arg("monitor_from_point", "x"));
       if (!args.contains("y") || !args["y"].is_number()) return fail(missing_arg("monitor_from_point", "y"));
       // Read as double because a page may send fractions; the cast cuts towards zero, so 10.9
       // becomes 10.
       auto found = shell.monitor_from_point(static_cast<std::int32_t>(args["x"].get<double>()),
                                             static_cast<std::int32_t>(args["y"].get<double>()));
       if (!found) return fail(found.error());
       return *found ? monitor_json(**found) : Json(nullptr);
     }},
    {"cursor_position",
     [](Shell&, ShellWindow& w, const Json&) -> Result<Json> {
       const int scale = scale_of(w.window);
       GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
       int x = 0, y = 0;
       // Without a seat or a pointer device the answer is 0, 0 rather than an error.
       if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
         gdk_device_get_position(pointer, nullptr, &x, &y);
       return position_json(x * scale, y * scale);
     }},
    {"get_all_windows",
     [](Shell& shell, ShellWindow&, const Json&) -> Result<Json> {
       Json labels = Json::array();
       for (ShellWindow* each : shell.all_windows()) labels.push_back(each->label);
       return labels;
     }},
    {"internal_toggle_maximize",
     [](Shell&, ShellWindow& w, const Json&) -> Result<Json> {
       // A window that cannot be resized is left alone, and the page still gets the same null
       // answer.
       if (!gtk_window_get_resizable(w.window)) return Json(nullptr);
       if (gtk_window_is_maximized(w.window))
         gtk_window_unmaximize(w.window);
       else
         gtk_window_maximize(w.window);
       return Json(nullptr);
     }},
    {"start_dragging",
     [](Shell&, ShellWindow& w, const Json&) -> Result<Json> {
       // The window manager takes over the move and needs the button, place and time of the press
       // that began it. So there must be a recorded press, and it must be of the left button,
       // number 1.
       if (!w.last_press || w.last_press->button != 1) return fail("no left mouse button is held down in the window");
       gtk_window_begin_move_drag(w.window, w.last_press->button, w.last_press->root_x, w.last_press->root_y,
                                  w.last_press->time);
       // One press starts at most one drag: a second call fails until a new press has been
       // recorded.
       w.last_press.reset();
       return Json(nullptr);
     }},
};

Result<Json> window_query(Shell& shell, ShellWindow& w, const std::string& command, const Json& args) {
  // A name missing from the table is an unknown command, so a new query needs only an entry there.
  for (const auto& [name, query] : kWindowQueries)
    if (name == command) return query(shell, w, args);
  return fail(messages::command_not_found(command));
}

// ---- webview ---------------------------------------------------------------------------------

Result<Json> webview_command(Shell& shell, ShellWindow& w, const std::string& command) {
  int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w.view)));
  if (command == "get_all_webviews") {
    Json out = Json::array();
    // Each window has one webview under the same label, so the label is given twice.
    for (ShellWindow* each : shell.all_windows())
      out.push_back(Json{{"label", each->label}, {"windowLabel", each->label}});
    return out;
  }
  if (command == "webview_position") {
    GtkAllocation a;
    // Taken from the widget's allocation, so this is not a position on the screen, unlike the
    // window's `inner_position`.
    gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
    return position_json(a.x * scale, a.y * scale);
  }
  if (command == "webview_size") {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
    return size_json(static_cast<std::uint32_t>(a.width * scale), static_cast<std::uint32_t>(a.height * scale));
  }
  if (command == "internal_toggle_devtools") {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.view);
    // The inspector has a web view of its own only while it is open, so a null here means closed.
    if (webkit_web_inspector_get_web_view(inspector))
      webkit_web_inspector_close(inspector);
    else
      webkit_web_inspector_show(inspector);
    return Json(nullptr);
  }
  return fail(messages::command_not_found(command));
}

// ---- app -------------------------------------------------------------------------------------

Result<Json> app_command(Shell& shell, const std::string& command) {
  const auto& ctx = shell.context();
  if (command == "name") return Json(ctx.package.name);
  if (command == "version")
    return Json(
        fmt::format("{}.{}.{}", ctx.package.version.major, ctx.package.version.minor, ctx.package.version.patch));
  if (command == "identifier") return Json(ctx.configuration.identifier);
  return fail(messages::command_not_found(command));
}

// Turns a finished Result into the one answer of the call. It is for commands that are done when
// they return; dialogs and updater steps keep the Reply instead.
void answer(Reply& reply, Result<Json> result) {
  if (result)
    reply.ok(*result);
  else
    reply.err(result.error());
}

// ---- updater ---------------------------------------------------------------------------------

// The page's progress event of a download, sent to the window that asked for it.
constexpr const char* kUpdateProgressEvent = "update-progress";

// Never torn down, like the other process-wide state: a worker may still hold it at exit.
update::UpdateSession& update_session() {
  // Created on the first call, which C++ makes safe between threads, and shared by all steps from
  // all windows.
  static auto* session = new update::UpdateSession;
  return *session;
}

update::UpdaterSettings updater_settings(const Shell& shell) {
  const auto& ctx = shell.context();
  // at() throws when a key is missing: the configuration needs an "updater" section with a
  // "pubkey" and at least one endpoint. Only the first endpoint is used.
  const Json& configured = ctx.configuration.plugins.at("updater");
  update::UpdaterSettings settings;
  settings.endpoint = configured.at("endpoints").at(0).get<std::string>();
  settings.public_key = configured.at("pubkey").get<std::string>();
  settings.current_version = ctx.package.version;
  // Read once: after an install the running executable's path names the removed old folder.
  static const std::filesystem::path executable = dirs::executable_path().value_or(std::filesystem::path());
  // If the executable's path could not be found, both the folder and the name are empty.
  settings.install_dir = executable.parent_path();
  settings.executable_name = executable.filename().string();
  // The test options replace the endpoint and the key together. The install folder is replaced
  // only when one is given, and the executable's name stays the real one.
  if (const auto& seam = shell.options().updater_for_tests) {
    settings.endpoint = seam->endpoint;
    settings.public_key = seam->public_key;
    settings.client.ca_file_for_tests = seam->ca_file;
    settings.client.allow_loopback_for_tests = true;
    if (!seam->install_dir.empty()) settings.install_dir = seam->install_dir;
  }
  return settings;
}

Json release_json(const update::Release& release, const SemVer& current_version) {
  // A release without a date or notes still sends both keys, as null.
  return Json{{"version", release.version_text},
              {"currentVersion", to_string(current_version)},
              {"date", json_or_null(release.pub_date)},
              {"notes", json_or_null(release.notes)}};
}

Json progress_json(const update::DownloadProgress& progress) {
  switch (progress.kind) {
    case update::DownloadProgress::Kind::Started:
      // `contentLength` is null when the size of the download is not known beforehand.
      return Json{{"event", "Started"}, {"contentLength", json_or_null(progress.content_length)}};
    case update::DownloadProgress::Kind::Progress:
      return Json{{"event", "Progress"}, {"chunkLength", progress.chunk_length}};
    case update::DownloadProgress::Kind::Finished:
      // Leaves the switch for the return below, so that the function returns a value on every
      // path.
      break;
  }
  return Json{{"event", "Finished"}};
}

// The steps take the network and the disk, so they run on a worker, never on the GTK thread.
void updater_command(Shell& shell, ShellWindow& caller, const std::string& command, Reply reply) {
  // An unknown command is refused here, before any settings are read or a worker is started.
  auto step = update::update_step_named(command);
  if (!step) return reply.err(messages::command_not_found(command));
  // Built on the calling thread, so the worker gets a finished copy and does not read the
  // configuration itself.
  auto settings = std::make_shared<update::UpdaterSettings>(updater_settings(shell));
  // Shared ownership lets the worker's closure be copied, although the Reply is handed on by
  // moving.
  auto owned = std::make_shared<Reply>(std::move(reply));
  // The window is carried as its label, not as a reference, because it may be closed while the
  // step runs. The shell is captured by reference and so must outlive the task.
  shell.tasks().spawn([&shell, step = *step, label = caller.label, settings, owned] {
    auto outcome = update_session().run(step, *settings, [&shell, &label](const update::DownloadProgress& progress) {
      shell.queue_event(kUpdateProgressEvent, progress_json(progress), label);
    });
    if (!outcome) return owned->err(outcome.error());
    // A step that ends well without a release answers null, which the page must tell apart from an
    // error.
    owned->ok(outcome->release ? release_json(*outcome->release, outcome->current_version) : Json(nullptr));
  });
}

// The add-on start-up registers for the commands under `name`, if it is one of the three.
std::optional<Addon> registered_as(std::string_view name) {
  if (name == "dialog") return Addon::Dialogs;
  if (name == "shell") return Addon::Opener;
  if (name == "updater") return Addon::Updater;
  // No value means that no registration is needed, not that the add-on is unknown;
  // run_plugin_command sorts out unknown names at its end.
  return std::nullopt;
}

}  // namespace

void run_plugin_command(Shell& shell, ShellWindow& caller, const config::PluginCommand& command, const Json& args,
                        Reply reply) {
  const std::string& addon = command.addon;
  // Comes before the dispatch, so an unregistered add-on answers "not found" for each of its
  // commands, even one that does not exist.
  if (auto needed = registered_as(addon); needed && !shell.addons.contains(*needed))
    return reply.err(fmt::format("plugin {} not found", addon));
  if (addon == "event") return event_command(shell, caller, command.command, args, std::move(reply));
  if (addon == "dialog") return dialog_command(caller, command.command, args, std::move(reply));
  if (addon == "shell") return shell_command(command.command, args, std::move(reply));
  if (addon == "app") return answer(reply, app_command(shell, command.command));
  if (addon == "updater") return updater_command(shell, caller, command.command, std::move(reply));
  if (addon == "window" || addon == "webview") {
    // Window commands name their window; without a label they concern the caller's own.
    std::string label = text_arg(args, "label").value_or(caller.label);
    // The label may name another window than the caller's, so the queries work on `target`. Event
    // and dialog commands are different: they keep to the caller.
    ShellWindow* target = shell.find(label);
    if (!target) return reply.err(window_not_found(label));
    if (addon == "window") return answer(reply, window_query(shell, *target, command.command, args));
    return answer(reply, webview_command(shell, *target, command.command));
  }
  // Add-ons the permission tables know but this shell leaves out.
  static constexpr std::string_view kLeftOut[] = {"image", "menu", "tray", "path", "resources", "log"};
  // For these the command is reported as missing, not the add-on. Any other name that got this far
  // is an unknown plugin.
  for (auto known : kLeftOut)
    if (addon == known) return reply.err(messages::command_not_found(command.command));
  reply.err(fmt::format("plugin {} not found", addon));
}

}  // namespace orbin::shell
