// Languages: the fixed list the editor knows, and language configurations kept by handle.
#include "wasm/host/state.hpp"

namespace orbin::wasm {

std::vector<std::string> WasmHostState::get_languages() {
  return {"plaintext", "typescript", "javascript", "rust", "python", "go", "css", "html", "json"};
}

WitResult<std::uint64_t> WasmHostState::register_language_configuration(LanguageConfiguration configuration) {
  return keep_new(language_configurations, next_language_configuration_handle, std::move(configuration),
                  "language configurations");
}

void WasmHostState::unregister_language_configuration(std::uint64_t registration) {
  erase_shared(language_configurations, registration);
}

}  // namespace orbin::wasm
