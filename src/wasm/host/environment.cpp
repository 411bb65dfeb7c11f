// The environment, the extension's own metadata and folders, and telemetry.
#include "core/log.hpp"
#include "text/utf8.hpp"
#include "platform/host_name.hpp"
#include "platform/random.hpp"
#include "wasm/describe.hpp"
#include "wasm/host/state.hpp"

namespace orbin::wasm {
namespace {

// <data>/orbin/<kind>/<id>, or "" without a data folder; nothing is created.
std::string extension_folder(const HostSettings& settings, const char* kind, const std::string& id) {
  if (!settings.data_dir) return "";
  // A native path need not be valid UTF-8, so the string is for the extension to read and may
  // differ from the real name on disk.
  return utf8::decode_lossy((*settings.data_dir / "orbin" / kind / id).native());
}

}  // namespace

std::string WasmHostState::env_app_name() { return "Orbin"; }

std::string WasmHostState::env_app_root() {
  // An unset root gives an empty string, since the return type has no way to say "none".
  return settings_.app_root ? utf8::decode_lossy(settings_.app_root->native()) : "";
}

std::string WasmHostState::env_language() { return "en"; }

// The id is the host's name: it changes when the machine is renamed, and two machines of the same
// name share it.
std::string WasmHostState::env_machine_id() { return platform::host_name(); }

std::string WasmHostState::env_session_id() { return platform::uuid_v4(); }

// Comes straight from the settings; without a shell there the answer is none.
std::optional<std::string> WasmHostState::env_shell() { return settings_.shell; }

std::optional<std::string> WasmHostState::env_remote_name() { return std::nullopt; }

bool WasmHostState::env_is_new_app_install() { return false; }

// The clipboard is not reachable from here: it reads empty and keeps nothing.
WitResult<std::string> WasmHostState::env_clipboard_read_text() { return std::string(); }

WitResult<void> WasmHostState::env_clipboard_write_text(std::string text) {
  // The log gets the length only, not the text. It counts code points rather than bytes: "é" takes
  // two bytes in UTF-8 and counts as 1.
  log::info(log::kExtensionWasm, "[wasm-ext] clipboard write: {} chars", utf8::decode_code_points(text).size());
  return {};
}

std::string WasmHostState::get_extension_id() { return extension_id; }
std::string WasmHostState::get_extension_path() { return extension_path; }
std::string WasmHostState::get_extension_version() { return extension_version; }

// The storage and log folders differ only in their kind, so one extension's three paths stay
// apart. Each is empty without a data folder, and the folder may not exist yet.
std::string WasmHostState::get_extension_global_storage_path() {
  return extension_folder(settings_, "global-storage", extension_id);
}

std::string WasmHostState::get_extension_workspace_storage_path() {
  return extension_folder(settings_, "workspace-storage", extension_id);
}

std::string WasmHostState::get_extension_log_path() { return extension_folder(settings_, "logs", extension_id); }

// Extensions do not see each other.
bool WasmHostState::is_extension_active(std::string) { return false; }
// The argument is ignored, so an extension asking about its own id gets the same answer.
std::optional<std::string> WasmHostState::get_extension_exports(std::string) { return std::nullopt; }

void WasmHostState::telemetry_send_event(std::string event_name,
                                         std::vector<std::pair<std::string, std::string>> properties) {
  // The event ends here as a debug line, its properties turned into text by describe.
  log::debug(log::kExtensionWasm, "[wasm-ext][telemetry] {}: {}", event_name, describe(properties));
}

}  // namespace orbin::wasm
