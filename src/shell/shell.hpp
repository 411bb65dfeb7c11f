#pragma once
// The desktop shell's internals over GTK 3 + WebKitGTK 4.1: the windows by label, the
// application scheme, the command bridge and the shell's own add-ons. Everything here lives on
// the GTK main thread; other threads reach it only through post_to_main / run_on_main.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app_host.hpp"
#include "config/app_context.hpp"
#include "core/app_handle.hpp"
#include "core/events.hpp"
#include "core/window_host.hpp"
#include "shell/desktop_app_host.hpp"
#include "shell/event_message.hpp"
#include "shell/long_answers.hpp"

namespace orbin::shell {

// The isolated script world that holds the native bridge; page scripts cannot reach it.
inline constexpr const char* kBridgeWorld = "orbin-world";
inline constexpr const char* kMessageHandler = "orbin";

// Runs `task` on the GTK main thread: at once when already there, else queued.
void post_to_main(std::function<void()> task);
bool on_main_thread();

// Runs `task` on the main thread and waits for its value.
template <class F>
auto run_on_main(F task) -> decltype(task()) {
  using R = decltype(task());
  if (on_main_thread()) return task();
  auto done = std::make_shared<std::promise<R>>();
  auto future = done->get_future();
  post_to_main([task = std::move(task), done]() mutable {
    if constexpr (std::is_void_v<R>) {
      task();
      done->set_value();
    } else {
      done->set_value(task());
    }
  });
  return future.get();
}

// 128 random bits as hex: the invocation key, the keys of long answers.
std::string random_key();

// "scheme://host[:port]" of an address; empty for one without a host.
std::string origin_of(const char* uri);

// The answer for a label the shell has no window for.
inline std::string window_not_found(std::string_view label) { return fmt::format("window `{}` not found", label); }

// The window's scale factor: physical pixels per logical one (at least 1).
int scale_of(GtkWindow* window);

struct LastPress {
  int button = 0;
  int root_x = 0, root_y = 0;
  std::uint32_t time = 0;
};

// One event on its way to the windows, made on the emitting thread: the message {event,
// payload} as JSON text with its long strings beside it (see event_message.hpp), and the credit
// it holds until every window it went to has taken it.
struct QueuedEvent {
  std::string event;
  std::optional<std::string> only_label;
  EventMessage text;
  DeliveryCredit credit;
};
using QueuedEvents = std::vector<std::shared_ptr<const QueuedEvent>>;

class Shell;

struct ShellWindow {
  std::string label;
  Shell* shell = nullptr;
  GtkWindow* window = nullptr;
  GtkBox* box = nullptr;
  GtkWidget* menu_bar = nullptr;
  GtkAccelGroup* accel = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::string home_origin;  // the origin it was opened on; navigation may stay there
  std::map<std::string, std::set<std::uint32_t>, std::less<>> listeners;  // event -> listener ids
  std::optional<LastPress> last_press;                                    // for start_dragging
  // Events wait here while the window's scripts in flight hand the page those before them; when
  // one completes, the next takes everything that came meanwhile. So a slow page gets fewer,
  // larger deliveries, and the events' credits are held until the page has run its listeners.
  QueuedEvents outbox;
  struct Delivery {
    std::uint64_t id;  // names its script
    QueuedEvents events;
  };
  std::deque<Delivery> in_flight;  // oldest first
  // A close request the page (or the user) has been asked about and not yet answered (0: none).
  std::uint64_t close_request = 0;
  // The page's web process ended and no page has loaded since.
  bool page_ended = false;
  std::string page_end_reason;  // how it ended, as the window says it
  // When the page's web process ended lately (monotonic microseconds): a page that keeps ending
  // is not reloaded again and again.
  std::vector<std::int64_t> page_ends;
  // The bar above the page that says it stopped (none until it first does).
  GtkWidget* notice = nullptr;
  GtkWidget* notice_text = nullptr;
  // An outer size asked for before the window manager framed the window: the frame is taken off
  // once it is known, when the window is first shown (logical pixels).
  std::optional<std::pair<int, int>> pending_outer_size;
  // Maximized before it was first shown, and not un-maximized on screen since: the frame it
  // has is not the one a pending outer size is measured against.
  enum class ShownMaximized { No, Asked, OnScreen } shown_maximized = ShownMaximized::No;
  // The outer frame when last seen neither maximized nor full screen, or as last asked for
  // (physical pixels): what un-maximizing goes back to.
  NormalFrame normal_frame;
  bool normal_frame_due = false;  // a look at the frame is on its way
  // Long answers waiting for the page to fetch their parts, by their path's key (bridge.cpp).
  LongAnswers long_answers;
  // Counts the documents the window has loaded: an answer to a call of an earlier one is never
  // fetched, so it is not kept.
  std::uint64_t document = 0;
};

// AppHandle of the desktop: windows() is the shell's window host.
class DesktopAppHandle : public AppHandle {
 public:
  DesktopAppHandle(EventSink& events, ManagedState& state, TaskPool& tasks, WindowHost& host)
      : AppHandle(events, state, tasks), host_(host) {}
  WindowHost* windows() const override { return &host_; }

 private:
  WindowHost& host_;
};

// Delivers events to the listening windows of the application's origin.
class ShellEventSink : public EventSink {
 public:
  explicit ShellEventSink(Shell& shell) : shell_(shell) {}
  void emit(std::string_view event, const Json& payload) override;
  void emit_held(std::string_view event, const Json& payload, DeliveryCredit credit) override;

 private:
  Shell& shell_;
};

class Shell : public WindowHost {
 public:
  explicit Shell(DesktopOptions options);
  ~Shell() override;

  // ---- WindowHost ----
  Result<void> create_window(const WindowSpec& spec) override;
  bool exists(std::string_view label) override;
  Result<void> close(std::string_view label) override;
  Result<void> set_title(std::string_view label, std::string_view title) override;
  Result<PhysicalPosition> outer_position(std::string_view label) override;
  Result<PhysicalSize> outer_size(std::string_view label) override;
  Result<void> set_outer_position(std::string_view label, PhysicalPosition position) override;
  Result<void> set_outer_size(std::string_view label, PhysicalSize size) override;
  Result<bool> is_maximized(std::string_view label) override;
  Result<NormalFrame> normal_frame(std::string_view label) override;
  Result<void> maximize(std::string_view label) override;
  Result<void> show(std::string_view label) override;
  Result<std::vector<MonitorInfo>> monitors() override;
  Result<std::optional<MonitorInfo>> monitor_from_point(std::int32_t x, std::int32_t y) override;
  Result<void> evaluate_script(std::string_view label, std::string script) override;
  Result<void> set_menu(const MenuBar& bar) override;

  // ---- start-up ----
  Result<void> build(std::unique_ptr<config::AppContext> context);
  int run_loop();

  // ---- shared with the bridge, scheme and add-ons ----
  ShellWindow* find(std::string_view label);
  // Runs `task(window)` on the main thread for the window labelled `label`; without one the
  // answer is window_not_found's.
  template <class F>
  auto on_window(std::string_view label, F task) -> decltype(task(std::declval<ShellWindow&>())) {
    return run_on_main([&]() -> decltype(task(std::declval<ShellWindow&>())) {
      ShellWindow* w = find(label);
      if (!w) return fail(window_not_found(label));
      return task(*w);
    });
  }
  ShellWindow* find_by_content(WebKitUserContentManager* content);
  std::vector<ShellWindow*> all_windows();
  const config::AppContext& context() const { return *context_; }
  const DesktopOptions& options() const { return options_; }
  AppHandle& app() { return app_; }
  TaskPool& tasks() { return tasks_; }
  const std::string& invocation_key() const { return key_; }
  // Queues an event for the listening windows of the application's origin (all, or only the
  // one labelled `only_label`); safe from any thread.
  void queue_event(std::string_view event, const Json& payload, std::optional<std::string> only_label,
                   DeliveryCredit credit = {});
  void dispatch(ShellWindow& window, std::string name, CallBody body, Reply reply,
                std::vector<RepeatedKey> repeated_keys = {});
  bool on_app_origin(ShellWindow& window);
  // A request to close the window (its close box, the window manager, close_window): a page of
  // the application's origin hears it first and may keep the window open, to ask about unsaved
  // work; a page that does not answer within a few seconds is closed all the same. A window whose
  // page's process ended asks the user itself (what the page kept waits for the next start).
  void ask_page_to_close(ShellWindow& window);
  // A navigation away from the page that it did not start itself (a reload, a link, back or
  // forward): a page of the application's origin hears of it first, as the cancelable page event
  // "orbin-navigation-requested" with {url, kind}, and may keep it from happening, to settle
  // unsaved work and end its sessions before it goes there itself. A page that does not answer
  // within a few seconds is left only when the user says so, in a question of the shell's own.
  // Takes the decision over.
  void ask_page_to_navigate(ShellWindow& window, WebKitPolicyDecision* decision, const char* uri, const char* kind);
  // The window's web process ended (crashed, or was killed): the window says so and loads the
  // page again, which offers back the edits it had kept.
  void page_process_ended(ShellWindow& window, WebKitWebProcessTerminationReason reason);
  // Keeps a long answer for the window's page to fetch, and looks out for it going idle.
  void keep_long_answer(ShellWindow& window, std::string key, std::shared_ptr<const std::string> text);
  // Takes the frame off an outer size asked for before the window was framed (window_geometry.cpp).
  void apply_pending_outer_size(ShellWindow& window);
  // Follows the window's state on screen (window_geometry.cpp).
  void note_window_state(ShellWindow& window, GdkWindowState state);
  // Notes the window's frame as its normal one when it is neither maximized nor full screen.
  void note_normal_frame(ShellWindow& window);

  SetupStep setup;
  MenuHandler menu_handler;
  CommandHandler dispatcher;
  // The add-ons start-up registered: of the dialog, opener and updater commands, only theirs answer.
  std::set<Addon> addons;

 private:
  Result<ShellWindow*> open_window(const WindowSpec& spec, const config::WindowConfig* config, bool visible);
  void install_menu(ShellWindow& window);
  void forget(GtkWidget* window);
  void close_request_answered(std::string_view label, std::uint64_t request, bool close);
  // Hands the queued events to their windows (main thread).
  void take_queued_events();
  void deliver_outbox(ShellWindow& window);
  void delivery_completed(std::string_view label, std::uint64_t delivery);
  // Lets the window's deliveries in flight go: their events' credits go back.
  void end_deliveries(ShellWindow& window);
  WebKitUserContentManager* make_content_manager();

  DesktopOptions options_;
  bool gtk_ready_ = false;
  ManagedState state_;
  TaskPool tasks_;
  ShellEventSink events_{*this};
  DesktopAppHandle app_{events_, state_, tasks_, *this};
  std::unique_ptr<config::AppContext> context_;
  WebKitWebContext* web_context_ = nullptr;
  std::string key_;
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows_;
  std::optional<MenuBar> menu_;
  std::uint32_t next_listener_ = 1;
  std::mutex queue_mutex_;
  std::vector<std::shared_ptr<QueuedEvent>> queued_;  // not yet taken by the main thread
  std::uint64_t next_delivery_ = 1;
  std::uint64_t next_close_request_ = 1;
  // Over all windows. While there are as many as one window may have, completions take the
  // queued events, and emitting wakes no one.
  std::size_t deliveries_in_flight_ = 0;
  bool drain_timer_pending_ = false;
  bool long_answer_sweep_pending_ = false;

  friend class Addons;
  friend std::uint32_t next_listener_id(Shell& shell);
};

std::uint32_t next_listener_id(Shell& shell);

// A question of the shell's own, modal to `parent`: `go` or Cancel, Cancel the default, so that
// Enter or Escape leaves things as they are. `answered` hears once whether the user chose `go`
// (a dialog destroyed unanswered is a no). Answers the dialog, which destroys itself once answered.
GtkWidget* ask_user(GtkWindow* parent, const char* title, const char* message, const char* go,
                    std::function<void(bool)> answered);

// The shell's own "plugin:" commands, after the permission check.
void run_plugin_command(Shell& shell, ShellWindow& caller, const config::PluginCommand& command, const Json& args,
                        Reply reply);

// Wires the application scheme(s) into the web context.
void register_schemes(Shell& shell, WebKitWebContext* context);

// Wires the bridge into a window's content manager: the isolated-world script and its handler.
void attach_bridge(Shell& shell, WebKitUserContentManager* content);

// The application path below which the page fetches the parts of long answers: part N of the
// answer with key K at K/N, each kLongAnswerPartBytes of its JSON text (the last one the rest).
inline constexpr std::string_view kLongAnswerPath = "/__answer/";
// Answers a request for a part of a long answer of the requesting window (LongAnswers says when
// an answer goes). False for a request of another path.
bool serve_long_answer(Shell& shell, WebKitURISchemeRequest* request);

}  // namespace orbin::shell
