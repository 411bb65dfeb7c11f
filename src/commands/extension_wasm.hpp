#pragma once
// The WebAssembly extension commands: the glue between the command table and the runtime
// (src/wasm/runtime.hpp), which start-up creates and every command is handed as its state.
#include "core/registry.hpp"
#include "wasm/runtime.hpp"

namespace orbin {

void register_extension_wasm_commands(CommandRegistry& registry);

}  // namespace orbin
