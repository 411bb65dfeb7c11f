#pragma once
// Instantiation of an extension component against the host's linker, with the checks wasmtime
// leaves to the embedder: every import of orbin:extension against the host's table, and every
// one of the world's exports present and typed as the world says.
#include <wasmtime.h>

#include "core/result.hpp"
#include "wasm/extension_api.hpp"
#include "wasm/guest_output.hpp"
#include "wasm/handles.hpp"
#include "wasm/store_limits.hpp"

namespace orbin::wasm {

// A store for one extension: its data is `host`, through which host functions find their state
// and a trapped call reports (null for a store whose guest calls no host function). Its WASI
// context connects only a standard output and error of its own, whose lines go to `output`
// (nowhere without one); every store must have a context before any guest runs (wasmtime
// aborts on a WASI call without one). Its code may run for the execution bound from the first
// entry, and it takes no more than `bounds` allow.
Result<StoreHandle> new_extension_store(wasm_engine_t* engine, HostApi* host, const ExtensionBounds& bounds,
                                        GuestOutput::LineSink output = {});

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
