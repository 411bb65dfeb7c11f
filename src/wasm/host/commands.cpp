// Commands: no command of an extension is recorded; of the host's, only the two pseudo-commands
// of the TypeScript server and language-server bridge can be run.
#include <fmt/format.h>

#include "core/log.hpp"
#include "wasm/host/state.hpp"

namespace orbin::wasm {

void WasmHostState::register_command(std::string) {}
void WasmHostState::register_text_editor_command(std::string) {}
void WasmHostState::unregister_command(std::string) {}

WitResult<std::string> WasmHostState::execute_command(std::string command_id, std::string args) {
  auto answer = bridge_.execute_command(command_id, args, bridge_context());
  if (!answer) return tl::unexpected(std::move(answer.error()));
  return std::move(*answer);
}

// The editor's text and language replace a language the extension gave the document.
void WasmHostState::document_synced(const std::string& uri) {
  document_languages.erase(uri);
  bridge_.document_synced(uri, bridge_context());
}

bridge::BridgeContext WasmHostState::bridge_context() const {
  return {[this](const std::string& uri) { return document(uri); }, workspace_folders, roots_};
}

WitResult<std::string> WasmHostState::execute_built_in_command(std::string command_id, std::string args) {
  log::info(log::kExtensionWasm, "[wasm-ext] execute_built_in_command: {} args={}", command_id, args);
  return std::string("{}");
}

std::vector<std::string> WasmHostState::get_all_commands(bool) { return {}; }

}  // namespace orbin::wasm
