#include "commands/extension_wasm.hpp"

namespace orbin {

Result<std::shared_ptr<WasmExtensionRuntime>> WasmExtensionRuntime::create() {
  return std::make_shared<WasmExtensionRuntime>();
}

}  // namespace orbin
