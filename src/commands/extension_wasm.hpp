#pragma once
// The WebAssembly component runtime: loaded extensions, the mirrored documents and workspace
// folders, behind one mutex.
#include <memory>

#include "core/result.hpp"
#include "wasm/handles.hpp"

namespace orbin {

class WasmExtensionRuntime {
 public:
  // Builds the component engine and its linker; the error names the step that failed.
  static Result<std::shared_ptr<WasmExtensionRuntime>> create();

  WasmExtensionRuntime(wasm::EngineHandle engine, wasm::LinkerHandle linker)
      : engine_(std::move(engine)), linker_(std::move(linker)) {}

  const wasm_engine_t* engine() const { return engine_.get(); }
  const wasmtime_component_linker_t* linker() const { return linker_.get(); }

 private:
  wasm::EngineHandle engine_;
  wasm::LinkerHandle linker_;
};

}  // namespace orbin
