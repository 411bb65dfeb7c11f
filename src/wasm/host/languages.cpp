// Languages: the fixed list the editor knows, and language configurations kept by handle.
#include "wasm/host/state.hpp"

namespace orbin::wasm {

std::vector<std::string> WasmHostState::get_languages() {
  return {"plaintext", "typescript", "javascript", "rust", "python", "go", "css", "html", "json"};
}

WitResult<std::uint64_t> WasmHostState::register_language_configuration(LanguageConfiguration configuration) {
  if (!room_for_new(language_configurations, "language configurations")) return refusal("language configurations");
  std::uint64_t handle = draw(next_language_configuration_handle);
  language_configurations.emplace(handle, std::move(configuration));
  return handle;
}

void WasmHostState::unregister_language_configuration(std::uint64_t registration) {
  language_configurations.erase(registration);
}

}  // namespace orbin::wasm
