// Commands: no command of an extension is recorded, and none of the host's can be run.
#include <fmt/format.h>

#include "core/log.hpp"
#include "wasm/host/state.hpp"

namespace orbin::wasm {

void WasmHostState::register_command(std::string) {}
void WasmHostState::register_text_editor_command(std::string) {}
void WasmHostState::unregister_command(std::string) {}

WitResult<std::string> WasmHostState::execute_command(std::string command_id, std::string) {
  return tl::unexpected(fmt::format("command not implemented: {}", command_id));
}

WitResult<std::string> WasmHostState::execute_built_in_command(std::string command_id, std::string args) {
  log::info(log::kExtensionWasm, "[wasm-ext] execute_built_in_command: {} args={}", command_id, args);
  return std::string("{}");
}

std::vector<std::string> WasmHostState::get_all_commands(bool) { return {}; }

}  // namespace orbin::wasm
