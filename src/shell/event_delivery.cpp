// Events into the windows. Emitting threads turn each event into its message text and queue
// it; the main thread hands each window every event that waits for it in one call of the bridge
// world's delivery function, which passes them to the page in one string; the page still runs
// its listeners once per message, in order. A window has at most two such calls in flight (the
// web process runs them in the order sent), and the events' credits go back to their sources
// only when theirs has completed: the page's pace is what holds a fast source back.
#include <algorithm>
#include <utility>

#include "shell/event_message.hpp"
#include "shell/shell.hpp"

namespace orbin::shell {
namespace {

// One argument of a delivery: `text` as a string value, handed over without a copy and as
// trusted (it was written as valid UTF-8 without a NUL).
GVariant* string_value(std::string&& text) {
  auto* owned = new std::string(std::move(text));
  owned->push_back('\0');  // a string value's serialised form ends in one
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), +[](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  GVariant* value = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE);
  g_bytes_unref(bytes);
  return value;
}

// How long events may wait for a window while another window's delivery is in flight.
constexpr guint kOtherWindowsWaitMs = 20;

// The next delivery crosses while the page runs the one before: with one at a time, a pty
// flooding a window was read about a fifth slower, as every hop of a delivery waited on the
// one before it.
constexpr std::size_t kDeliveriesInFlight = 2;

struct DeliveryTicket {
  Shell* shell;
  std::string label;
  std::uint64_t delivery;
};

}  // namespace

void ShellEventSink::emit(std::string_view event, const Json& payload) {
  shell_.queue_event(event, payload, std::nullopt);
}

void ShellEventSink::emit_held(std::string_view event, const Json& payload, DeliveryCredit credit) {
  shell_.queue_event(event, payload, std::nullopt, std::move(credit));
}

void Shell::queue_event(std::string_view event, const Json& payload, std::optional<std::string> only_label,
                        DeliveryCredit credit) {
  auto queued = std::make_shared<QueuedEvent>();
  queued->event = event;
  queued->only_label = std::move(only_label);
  queued->text = write_event_message(event, payload);
  queued->credit = std::move(credit);
  bool wake_now = false;
  bool wake_soon = false;
  {
    std::lock_guard lock(queue_mutex_);
    if (queued_.empty()) {
      wake_now = deliveries_in_flight_ < kDeliveriesInFlight;
      wake_soon = !wake_now && !drain_timer_pending_;
      drain_timer_pending_ = drain_timer_pending_ || wake_soon;
    }
    queued_.push_back(std::move(queued));
  }
  // One pass of the main thread takes everything queued until it runs. While a delivery is in
  // flight its completion does, and a pass a little later serves the windows not waiting on one
  // (a stalled page must not hold up the others), so a busy stream wakes the main thread once
  // per delivery rather than once per read.
  if (wake_now) post_to_main([this] { take_queued_events(); });
  if (wake_soon) {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kOtherWindowsWaitMs,
        +[](gpointer data) -> gboolean {
          auto* shell = static_cast<Shell*>(data);
          {
            std::lock_guard lock(shell->queue_mutex_);
            shell->drain_timer_pending_ = false;
          }
          shell->take_queued_events();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
}

void Shell::take_queued_events() {
  std::vector<std::shared_ptr<QueuedEvent>> taken;
  {
    std::lock_guard lock(queue_mutex_);
    taken.swap(queued_);
  }
  if (taken.empty()) return;
  std::vector<ShellWindow*> targets;
  for (ShellWindow* w : all_windows())
    if (on_app_origin(*w)) targets.push_back(w);
  for (auto& queued : taken) {
    for (ShellWindow* w : targets) {
      if (queued->only_label && w->label != *queued->only_label) continue;
      auto it = w->listeners.find(queued->event);
      if (it == w->listeners.end() || it->second.empty()) continue;
      w->outbox.push_back(queued);
    }
    // An event no window listens for gives its credit back here.
    queued.reset();
  }
  for (ShellWindow* w : targets) deliver_outbox(*w);
}

void Shell::deliver_outbox(ShellWindow& window) {
  if (window.in_flight.size() >= kDeliveriesInFlight || window.outbox.empty()) return;
  // The messages cross as one argument, a string value, never as code: on its first line the
  // lengths of each message's long strings as one JSON array, then each message's text on a
  // line of its own (JSON text holds no line feed), then the long strings end to end.
  std::size_t size = 2;
  for (const auto& queued : window.outbox)
    size += queued->text.lengths.size() + queued->text.message.size() + queued->text.side.size() + 2;
  std::string delivery;
  delivery.reserve(size);
  delivery += '[';
  for (const auto& queued : window.outbox) {
    if (delivery.size() > 1) delivery += ',';
    delivery += queued->text.lengths;
  }
  delivery += "]\n";
  for (const auto& queued : window.outbox) {
    delivery += queued->text.message;
    delivery += '\n';
  }
  for (const auto& queued : window.outbox) delivery += queued->text.side;
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "delivery", string_value(std::move(delivery)));
  // Ours to let go of: the call only reads it.
  GVariant* argument_dict = g_variant_ref_sink(g_variant_dict_end(&arguments));
  const std::uint64_t id = next_delivery_++;
  window.in_flight.push_back({id, std::exchange(window.outbox, {})});
  {
    std::lock_guard lock(queue_mutex_);
    ++deliveries_in_flight_;
  }
  auto* ticket = new DeliveryTicket{this, window.label, id};
  static constexpr std::string_view kBody = "__orbin_deliver(delivery);";
  webkit_web_view_call_async_javascript_function(
      window.view, kBody.data(), static_cast<gssize>(kBody.size()), argument_dict, kBridgeWorld, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<DeliveryTicket> ticket(static_cast<DeliveryTicket*>(data));
        // A page that failed to run the script (gone, navigating, an error) has taken delivery
        // all the same: nothing more can come of these events.
        GError* error = nullptr;
        if (JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
          g_object_unref(value);
        if (error) g_error_free(error);
        ticket->shell->delivery_completed(ticket->label, ticket->delivery);
      },
      ticket);
  g_variant_unref(argument_dict);
}

void Shell::delivery_completed(std::string_view label, std::uint64_t delivery) {
  // A window closed meanwhile ended its deliveries when it was forgotten.
  ShellWindow* w = find(label);
  if (!w) return;
  auto done = std::find_if(w->in_flight.begin(), w->in_flight.end(),
                           [&](const ShellWindow::Delivery& d) { return d.id == delivery; });
  if (done == w->in_flight.end()) return;
  w->in_flight.erase(done);
  {
    std::lock_guard lock(queue_mutex_);
    --deliveries_in_flight_;
  }
  take_queued_events();
  deliver_outbox(*w);
}

void Shell::end_deliveries(ShellWindow& window) {
  const std::size_t ended = window.in_flight.size();
  window.in_flight.clear();
  std::lock_guard lock(queue_mutex_);
  deliveries_in_flight_ -= ended;
}

}  // namespace orbin::shell
