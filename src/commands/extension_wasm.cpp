#include "commands/extension_wasm.hpp"

#include "wasm/host_binding.hpp"

namespace orbin {

Result<std::shared_ptr<WasmExtensionRuntime>> WasmExtensionRuntime::create(std::chrono::milliseconds call_bound) {
  // The component model and the epochs of the execution bound; nothing else is set, so the
  // configuration is valid and engine creation (which aborts rather than failing in this
  // wasmtime) cannot go wrong.
  wasm_config_t* config = wasm_config_new();
  if (!config) return fail("failed to create engine: no engine configuration");
  wasmtime_config_wasm_component_model_set(config, true);
  wasmtime_config_epoch_interruption_set(config, true);
  wasm::EngineHandle engine(wasm_engine_new_with_config(config));
  if (!engine) return fail("failed to create engine: the configuration was refused");

  wasm::LinkerHandle linker(wasmtime_component_linker_new(engine.get()));
  if (auto added = wasm::check(wasmtime_component_linker_add_wasip2(linker.get()), "add WASI to linker"); !added)
    return fail(added.error());
  // Each extension's store data is its host state, which implements the host interface.
  auto host_state = [](void* data) { return static_cast<wasm::HostApi*>(data); };
  if (auto added = wasm::add_to_linker(linker.get(), host_state); !added)
    return fail("add WIT bindings to linker: " + added.error());
  return std::make_shared<WasmExtensionRuntime>(std::move(engine), std::move(linker), call_bound);
}

}  // namespace orbin
