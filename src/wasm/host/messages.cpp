// Logging, messages, output channels and diagnostics: lines for the log and tables nobody
// reads; nothing is shown to the user.
#include "core/log.hpp"
#include "wasm/host/state.hpp"

namespace orbin::wasm {
namespace {

void notify(log::Level level, const std::string& message) {
  log::line(level, log::kExtensionWasm, "[wasm-ext][notification] {}", message);
}

}  // namespace

// The last lines are kept (a ring within the caps); the log has them all.
void WasmHostState::keep_log_line(std::string line) { log_lines.push(std::move(line)); }

void WasmHostState::log_info(std::string message) {
  log::info(log::kExtensionWasm, "[wasm-ext] {}", message);
  keep_log_line("[info] " + message);
}

void WasmHostState::log_warn(std::string message) {
  log::warn(log::kExtensionWasm, "[wasm-ext] {}", message);
  keep_log_line("[warn] " + message);
}

void WasmHostState::log_error(std::string message) {
  log::error(log::kExtensionWasm, "[wasm-ext] {}", message);
  keep_log_line("[error] " + message);
}

void WasmHostState::keep_output_line(std::string_view stream, std::string line) {
  log::line(stream == "stderr" ? log::Level::Warn : log::Level::Info, log::kExtensionWasm, "[wasm-ext][{}][{}] {}",
            extension_id, stream, line);
  keep_log_line(fmt::format("[{}] {}", stream, line));
}

void WasmHostState::show_info_message(std::string message) { notify(log::Level::Info, message); }
void WasmHostState::show_warn_message(std::string message) { notify(log::Level::Warn, message); }
void WasmHostState::show_error_message(std::string message) { notify(log::Level::Error, message); }

// No user sees the message, so none of its actions is chosen: the answer is a dismissal. An
// extension must not be told "Delete" when nobody agreed to it.
std::optional<std::string> WasmHostState::show_info_message_with_actions(std::string message,
                                                                         std::vector<MessageItem>) {
  notify(log::Level::Info, message);
  return std::nullopt;
}

std::optional<std::string> WasmHostState::show_warn_message_with_actions(std::string message,
                                                                         std::vector<MessageItem>) {
  notify(log::Level::Warn, message);
  return std::nullopt;
}

std::optional<std::string> WasmHostState::show_error_message_with_actions(std::string message,
                                                                          std::vector<MessageItem>) {
  notify(log::Level::Error, message);
  return std::nullopt;
}

void WasmHostState::output_channel_append(std::string channel, std::string text) {
  log::info(log::kExtensionWasm, "[wasm-ext][{}] {}", channel, text);
}

void WasmHostState::output_channel_append_line(std::string channel, std::string line) {
  log::info(log::kExtensionWasm, "[wasm-ext][{}] {}", channel, line);
  // The channel's name and node; its lines take their own share as they come.
  if (!output_channels.contains(channel) &&
      !output_channels.put(channel,
                           RollingTable<std::string>(share_, "output channel lines", SIZE_MAX, caps().history_bytes)))
    return;
  (void)output_channels.change(
      channel, [&](RollingTable<std::string>& lines) { lines.push(std::move(line)); }, kKeepsItsCost);
}

void WasmHostState::output_channel_clear(std::string channel) { output_channels.erase(channel); }

void WasmHostState::output_channel_show(std::string channel, bool) {
  log::info(log::kExtensionWasm, "[wasm-ext] show output channel: {}", channel);
}

void WasmHostState::publish_diagnostics(std::string uri, std::vector<Diagnostic> list) {
  if (list.size() > caps().entries) {
    share_.refused("diagnostics of one URI", HostShare::Refusal::OwnCap, caps().entries);
    list.resize(caps().entries);
  }
  (void)diagnostics.put(std::move(uri), std::move(list));
}

void WasmHostState::clear_diagnostics(std::string uri) { diagnostics.erase(uri); }

void WasmHostState::clear_all_diagnostics() { diagnostics.clear(); }

}  // namespace orbin::wasm
