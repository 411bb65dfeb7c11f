// Languages: the fixed list the editor knows, and language configurations kept by handle.
#include "wasm/host/state.hpp"

namespace orbin::wasm {

std::vector<std::string> WasmHostState::get_languages() {
  return {"plaintext", "typescript", "javascript", "rust", "python", "go", "css", "html", "json"};
}

WitResult<std::uint64_t> WasmHostState::register_language_configuration(LanguageConfiguration configuration) {
  return language_configurations.add(next_language_configuration_handle, std::move(configuration));
}

void WasmHostState::unregister_language_configuration(std::uint64_t registration) {
  language_configurations.erase(registration);
}

}  // namespace orbin::wasm
