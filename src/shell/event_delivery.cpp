// Events into the windows. Emitting threads turn each event into its message text and queue
// it; the main thread hands each window every event that waits for it in one call of the bridge
// world's delivery function, each message still dispatched to the page as an event of its own,
// in order. A window has one such call in flight at a time, and the events' credits go back to
// their sources only when it has completed: the page's pace is what holds a fast source back.
#include <utility>

#include "core/json_writer.hpp"
#include "shell/shell.hpp"
#include "text/utf8.hpp"

namespace orbin::shell {
namespace {

// `value` as JSON text, as the library writes it with invalid UTF-8 replaced; its strings, the
// bulk of an output event, through the faster string writer.
void append_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      out += '{';
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it != value.begin()) out += ',';
        append_json(out, it.key());
        out += ':';
        append_json(out, it.value());
      }
      out += '}';
      return;
    case Json::value_t::array:
      out += '[';
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ',';
        append_json(out, value[i]);
      }
      out += ']';
      return;
    case Json::value_t::string:
      if (const auto& text = value.get_ref<const std::string&>(); utf8::is_valid(text)) {
        append_json_string(out, text);
        return;
      }
      break;
    default:
      break;
  }
  out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The message the page's bridge reads: {"event": name, "payload": payload} as JSON text.
std::string message_text(std::string_view event, const Json& payload) {
  std::string text = "{\"event\":";
  append_json(text, Json(event));
  text += ",\"payload\":";
  append_json(text, payload);
  text += '}';
  return text;
}

// How long events may wait for a window while another window's delivery is in flight.
constexpr guint kOtherWindowsWaitMs = 20;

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
  auto queued = std::make_shared<QueuedEvent>(
      QueuedEvent{std::string(event), std::move(only_label), message_text(event, payload), std::move(credit)});
  bool wake_now = false;
  bool wake_soon = false;
  {
    std::lock_guard lock(queue_mutex_);
    if (queued_.empty()) {
      wake_now = deliveries_in_flight_ == 0;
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
  if (window.delivery != 0 || window.outbox.empty()) return;
  // The messages cross as one argument, a string value, never as code; JSON text holds no raw
  // line break, so one separates them.
  std::size_t size = 0;
  for (const auto& queued : window.outbox) size += queued->message.size() + 1;
  auto* messages = new std::string;
  messages->reserve(size);
  for (const auto& queued : window.outbox) {
    *messages += queued->message;
    *messages += '\n';
  }
  // A string value's serialised form ends in a NUL. Handed over without a copy, and as trusted:
  // the messages were written as valid UTF-8.
  messages->back() = '\0';
  GBytes* bytes = g_bytes_new_with_free_func(
      messages->data(), messages->size(), +[](gpointer text) { delete static_cast<std::string*>(text); }, messages);
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "messages", g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE));
  g_bytes_unref(bytes);
  // Ours to let go of: the call only reads it.
  GVariant* argument_dict = g_variant_ref_sink(g_variant_dict_end(&arguments));
  window.in_delivery = std::exchange(window.outbox, {});
  window.delivery = next_delivery_++;
  {
    std::lock_guard lock(queue_mutex_);
    ++deliveries_in_flight_;
  }
  auto* ticket = new DeliveryTicket{this, window.label, window.delivery};
  static constexpr std::string_view kBody = "__orbin_deliver(messages.split(\"\\n\"));";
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
  // A window closed meanwhile ended its delivery when it was forgotten.
  ShellWindow* w = find(label);
  if (!w || w->delivery != delivery) return;
  end_delivery(*w);
  take_queued_events();
  deliver_outbox(*w);
}

void Shell::end_delivery(ShellWindow& window) {
  window.in_delivery.clear();
  window.delivery = 0;
  std::lock_guard lock(queue_mutex_);
  --deliveries_in_flight_;
}

}  // namespace orbin::shell
