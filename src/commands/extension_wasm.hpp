#pragma once
// The WebAssembly component runtime: loaded extensions, the mirrored documents and workspace
// folders, behind one mutex.
#include <chrono>
#include <memory>

#include "core/result.hpp"
#include "wasm/execution_bound.hpp"
#include "wasm/handles.hpp"

namespace orbin {

class WasmExtensionRuntime {
 public:
  // Builds the component engine and its linker; the error names the step that failed. Every
  // entry into an extension may run for `call_bound` (tests shorten it).
  static Result<std::shared_ptr<WasmExtensionRuntime>> create(
      std::chrono::milliseconds call_bound = wasm::kExtensionCallBound);

  WasmExtensionRuntime(wasm::EngineHandle engine, wasm::LinkerHandle linker, std::chrono::milliseconds call_bound)
      : engine_(std::move(engine)), linker_(std::move(linker)), ticker_(engine_.get(), call_bound) {}

  const wasm_engine_t* engine() const { return engine_.get(); }
  const wasmtime_component_linker_t* linker() const { return linker_.get(); }

 private:
  wasm::EngineHandle engine_;
  wasm::LinkerHandle linker_;
  wasm::EpochTicker ticker_;  // stops before the engine goes
};

}  // namespace orbin
