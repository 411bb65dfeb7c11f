// Status bar, progress, the window, dialogs and pickers: recorded or answered here, never shown.
#include "core/log.hpp"
#include "wasm/describe.hpp"
#include "wasm/host/state.hpp"

namespace orbin::wasm {

// The entry stays until cleared (the time-out is not kept), or until newer ones push it out of
// the caps; clearing a handle that went is no error.
std::uint64_t WasmHostState::set_status_bar_message(std::string text, std::optional<std::uint32_t>) {
  std::uint64_t handle = draw(next_status_message_handle);
  status_bar_messages.push({handle, std::move(text)});
  return handle;
}

void WasmHostState::clear_status_bar_message(std::uint64_t message_handle) {
  status_bar_messages.erase(message_handle);
}

void WasmHostState::set_status_bar_item(StatusBarItem item) {
  std::string id = item.id;
  (void)status_bar_items.put(std::move(id), std::move(item));
}

void WasmHostState::remove_status_bar_item(std::string id) { status_bar_items.erase(id); }

void WasmHostState::with_progress(ProgressOptions, std::string progress_id) {
  (void)progress.put(std::move(progress_id), ProgressEntry{});
}

// Increments add up as given, past 100 too; a new message is kept when it finds room.
void WasmHostState::report_progress(std::string progress_id, std::optional<double> increment,
                                    std::optional<std::string> message) {
  if (increment)
    (void)progress.change(
        progress_id, [&](ProgressEntry& entry) { entry.increment_total += *increment; }, kKeepsItsCost);
  if (message) {
    auto swap_message = [&](ProgressEntry& entry) { entry.message.swap(message); };
    (void)progress.change(progress_id, swap_message, swap_message);
  }
}

void WasmHostState::complete_progress(std::string progress_id) { progress.erase(progress_id); }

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
