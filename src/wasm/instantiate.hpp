#pragma once
// Instantiation of an extension component against the host's linker, with the checks wasmtime
// leaves to the embedder: every import of orbin:extension against the host's table, and every
// one of the world's exports present and typed as the world says.
#include <wasmtime.h>

#include "core/result.hpp"
#include "wasm/extension_api.hpp"
#include "wasm/handles.hpp"
#include "wasm/store_limits.hpp"

namespace orbin::wasm {

// A store for one extension: its data is `host`, through which host functions find their state
// and a trapped call reports (null for a store whose guest calls no host function). Its WASI
// context connects only standard output and standard error (inherited), which every store must
// have before any guest runs (wasmtime aborts on a WASI call without one). Its code may run for
// the execution bound from the first entry, and it takes no more than `bounds` allow.
Result<StoreHandle> new_extension_store(wasm_engine_t* engine, HostApi* host, const ExtensionBounds& bounds);

// The largest component file compiled; compilation takes time and memory with the file's size.
inline constexpr std::size_t kMaxComponentBytes = std::size_t{64} << 20;

// Reads and compiles a component file. It needs no store and no lock: the engine is shared.
Result<ComponentHandle> compile_component(const wasm_engine_t* engine, const std::string& path);

// The imports a linker built by add_to_linker cannot satisfy, in wasmtime's own wording.
Result<void> check_imports(const wasm_engine_t* engine, const wasmtime_component_t* component);

// Links the imports, looks the world's exports up in order, instantiates (running start code) and
// checks each export's type in order, parameters before result. Start code and every later
// call through the bindings run under `call_bound`.
Result<ExtensionBindings> instantiate_extension(const wasm_engine_t* engine, wasmtime_context_t* context,
                                                const wasmtime_component_t* component,
                                                const wasmtime_component_linker_t* linker,
                                                std::chrono::milliseconds call_bound);

}  // namespace orbin::wasm
