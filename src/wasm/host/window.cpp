// Status bar, progress, the window, dialogs and pickers: recorded or answered here, never shown.
#include "core/log.hpp"
#include "wasm/describe.hpp"
#include "wasm/host/state.hpp"

namespace orbin::wasm {
namespace {

std::size_t messages_footprint(const std::map<std::uint64_t, std::string>& messages, std::size_t text_bytes) {
  return text_bytes + messages.size() * node_bytes(std::uint64_t{}, std::string{});
}

}  // namespace

// The entry stays until cleared (the time-out is not kept), or until newer ones push it out of
// the caps; clearing a handle that went is no error.
std::uint64_t WasmHostState::set_status_bar_message(std::string text, std::optional<std::uint32_t>) {
  std::uint64_t handle = draw(next_status_message_handle);
  if (text.size() > settings_.caps.history_bytes) text.resize(settings_.caps.history_bytes);
  std::size_t held = messages_footprint(status_bar_messages, status_message_bytes_);
  status_message_bytes_ += text.size();
  status_bar_messages[handle] = std::move(text);
  bool dropped = false;
  // Past the caps, or past what the shared budget has room for, the oldest go (the new one
  // last); nothing at all needs no room, so the loop ends.
  while (status_bar_messages.size() > settings_.caps.entries || status_message_bytes_ > settings_.caps.history_bytes ||
         !reshare(held, messages_footprint(status_bar_messages, status_message_bytes_))) {
    status_message_bytes_ -= status_bar_messages.begin()->second.size();
    status_bar_messages.erase(status_bar_messages.begin());
    dropped = true;
  }
  if (dropped) dropped_oldest("status bar messages");
  return handle;
}

void WasmHostState::clear_status_bar_message(std::uint64_t message_handle) {
  auto found = status_bar_messages.find(message_handle);
  if (found == status_bar_messages.end()) return;
  status_message_bytes_ -= found->second.size();
  erase_shared(status_bar_messages, message_handle);
}

void WasmHostState::set_status_bar_item(StatusBarItem item) {
  if (!room_for(status_bar_items, item.id, "status bar items")) return;
  std::string id = item.id;
  put_shared(status_bar_items, std::move(id), std::move(item), "status bar items");
}

void WasmHostState::remove_status_bar_item(std::string id) { erase_shared(status_bar_items, id); }

void WasmHostState::with_progress(ProgressOptions, std::string progress_id) {
  if (!room_for(progress, progress_id, "progress entries")) return;
  put_shared(progress, std::move(progress_id), ProgressEntry{}, "progress entries");
}

// Increments add up as given, past 100 too.
void WasmHostState::report_progress(std::string progress_id, std::optional<double> increment,
                                    std::optional<std::string> message) {
  auto found = progress.find(progress_id);
  if (found == progress.end()) return;
  if (increment) found->second.increment_total += *increment;
  if (message && reshare_or_refuse(heap_bytes(found->second.message), heap_bytes(message), "progress entries"))
    found->second.message = std::move(message);
}

void WasmHostState::complete_progress(std::string progress_id) { erase_shared(progress, progress_id); }

WindowFocusState WasmHostState::get_window_state() { return {true}; }

WitResult<bool> WasmHostState::open_external_uri(std::string uri) {
  log::info(log::kExtensionWasm, "[wasm-ext] open_external_uri: {}", uri);
  return true;
}

// The prompt goes to the log, never the value, which may be a password.
std::optional<std::string> WasmHostState::show_input_box(InputBoxOptions options) {
  log::info(log::kExtensionWasm, "[wasm-ext] show_input_box: {}", describe(options.prompt));
  return std::move(options.value);
}

std::vector<QuickPickItem> WasmHostState::show_quick_pick(std::vector<QuickPickItem> items, QuickPickOptions) {
  std::vector<QuickPickItem> picked;
  for (auto& item : items)
    if (item.picked) picked.push_back(std::move(item));
  return picked;
}

std::vector<std::string> WasmHostState::show_open_dialog(OpenDialogOptions) { return {}; }

std::optional<std::string> WasmHostState::show_save_dialog(SaveDialogOptions) { return std::nullopt; }

}  // namespace orbin::wasm
