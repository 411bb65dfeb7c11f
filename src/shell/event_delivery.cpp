// Events into the windows. Emitting threads turn each event into its message text and queue
// it; the main thread hands each window every event that waits for it in one call of the bridge
// world's delivery function, which passes them to the page in one string; the page still runs
// its listeners once per message, in order. A window has one such call in flight at a time, and
// the events' credits go back to their sources only when it has completed: the page's pace is
// what holds a fast source back.
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/answer.hpp"
#include "core/json_writer.hpp"
#include "shell/shell.hpp"
#include "text/utf8.hpp"

namespace orbin::shell {
namespace {

// Long strings cross beside a message's JSON text, not inside it: the page takes them as they
// are instead of parsing their escapes, which was most of its work for terminal output. The text
// keeps a null in each one's place and comes with the paths to those places, in the order of
// the strings; the page puts them back.
constexpr std::size_t kSideStringMin = 256;

// A string's length as the page counts it: UTF-16 code units of valid UTF-8, one for each byte
// that is not a continuation byte (10xxxxxx) and one more for each lead of four (11110xxx).
// Eight bytes at a time: these strings are a terminal's whole output.
std::size_t utf16_units(std::string_view text) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t units = text.size();
  std::size_t pos = 0;
  for (; pos + 8 <= text.size(); pos += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + pos, 8);
    if ((w & kHigh) == 0) continue;
    // Bit 7 of each byte, masked with the bits below it shifted up into its place.
    units -= static_cast<std::size_t>(std::popcount(w & ~(w << 1) & kHigh));
    units += static_cast<std::size_t>(std::popcount(w & (w << 1) & (w << 2) & (w << 3) & kHigh));
  }
  for (; pos < text.size(); ++pos) {
    auto c = static_cast<unsigned char>(text[pos]);
    units -= (c & 0xC0) == 0x80;
    units += c >= 0xF0;
  }
  return units;
}

// Writes a message: its text `[paths, {"event": name, "payload": payload}]`, the JSON as the
// library writes it with invalid UTF-8 replaced (strings through the faster string writer) and a
// null for each long string; the long strings end to end; and their lengths as a JSON array.
class MessageWriter {
 public:
  static void write(std::string_view event, const Json& payload, QueuedEvent& out) {
    MessageWriter writer(out);
    writer.write_message(event, payload);
  }

 private:
  explicit MessageWriter(QueuedEvent& out) : out_(out) {}

  void write_message(std::string_view event, const Json& payload) {
    std::string& text = out_.message;
    text = "{\"event\":";
    append_json_string(text, event);
    text += ",\"payload\":";
    path_.push_back("\"payload\"");
    write(payload);
    text += "}]";
    paths_ += "],";
    text.insert(0, "[" + paths_);
    out_.lengths += ']';
  }

  void write(const Json& value) {
    std::string& text = out_.message;
    switch (value.type()) {
      case Json::value_t::object:
        text += '{';
        for (auto it = value.begin(); it != value.end(); ++it) {
          if (it != value.begin()) text += ',';
          std::size_t key_start = text.size();
          write_string(it.key());
          path_.push_back(text.substr(key_start));
          text += ':';
          write(it.value());
          path_.pop_back();
        }
        text += '}';
        return;
      case Json::value_t::array:
        text += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
          if (i > 0) text += ',';
          path_.push_back(std::to_string(i));
          write(value[i]);
          path_.pop_back();
        }
        text += ']';
        return;
      case Json::value_t::string:
        if (!cut(value.get_ref<const std::string&>())) write_string(value.get_ref<const std::string&>());
        return;
      default:
        text += value.dump();
    }
  }

  void write_string(const std::string& value) {
    if (utf8::is_valid(value)) return append_json_string(out_.message, value);
    out_.message += json_text(value);
  }

  // Moves a long string beside the text. One that holds a NUL stays inside: the side strings
  // cross as one C string.
  bool cut(const std::string& value) {
    if (value.size() < kSideStringMin || value.find('\0') != std::string::npos || !utf8::is_valid(value)) return false;
    out_.message += "null";
    bool first = paths_.size() == 1;
    paths_ += first ? "[" : ",[";
    for (std::size_t i = 0; i < path_.size(); ++i) {
      if (i > 0) paths_ += ',';
      paths_ += path_[i];
    }
    paths_ += ']';
    out_.lengths += first ? "" : ",";
    out_.lengths += std::to_string(utf16_units(value));
    out_.side += value;
    return true;
  }

  QueuedEvent& out_;
  std::vector<std::string> path_;  // JSON texts of the keys and indices down to the value
  std::string paths_ = "[";
};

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
  MessageWriter::write(event, payload, *queued);
  queued->credit = std::move(credit);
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
  // The messages cross as one argument, a string value, never as code: on its first line the
  // lengths of each message's long strings as one JSON array, then each message's text on a
  // line of its own (JSON text holds no line feed), then the long strings end to end.
  std::size_t size = 2;
  for (const auto& queued : window.outbox)
    size += queued->lengths.size() + queued->message.size() + queued->side.size() + 2;
  std::string delivery;
  delivery.reserve(size);
  delivery += '[';
  for (const auto& queued : window.outbox) {
    if (delivery.size() > 1) delivery += ',';
    delivery += queued->lengths;
  }
  delivery += "]\n";
  for (const auto& queued : window.outbox) {
    delivery += queued->message;
    delivery += '\n';
  }
  for (const auto& queued : window.outbox) delivery += queued->side;
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "delivery", string_value(std::move(delivery)));
  // Ours to let go of: the call only reads it.
  GVariant* argument_dict = g_variant_ref_sink(g_variant_dict_end(&arguments));
  window.in_delivery = std::exchange(window.outbox, {});
  window.delivery = next_delivery_++;
  {
    std::lock_guard lock(queue_mutex_);
    ++deliveries_in_flight_;
  }
  auto* ticket = new DeliveryTicket{this, window.label, window.delivery};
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
