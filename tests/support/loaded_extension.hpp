#pragma once
// Loads a test extension component (built from the WIT at build time) into its own store.
#include <string>

#include "extensions/manifest.hpp"
#include "support/build_paths.hpp"
#include "wasm/extension_api.hpp"
#include "wasm/host_api.hpp"
#include "wasm/instantiate.hpp"
#include "wasm/runtime.hpp"

namespace orbin::wasm {

inline std::string fixture_path(const std::string& name) {
  return std::string(build_paths::wasm_fixtures) + "/" + name + ".wasm";
}

// The manifest of the test extension `name` for `WasmExtensionRuntime::load_extension`: its
// id and its component's name are both `name`.
inline extensions::ExtensionManifest fixture_manifest(const std::string& name) {
  extensions::ExtensionManifest manifest;
  manifest.id = name;
  manifest.path = build_paths::wasm_fixtures;
  manifest.wasm_binary = name + ".wasm";
  return manifest;
}

// The same under another id, for several extensions of one component.
inline extensions::ExtensionManifest fixture_manifest(const std::string& id, const std::string& name) {
  extensions::ExtensionManifest manifest = fixture_manifest(name);
  manifest.id = id;
  return manifest;
}

// One instance: its store (whose data is the host) and its bindings.
struct LoadedExtension {
  StoreHandle store;
  ExtensionBindings bindings;
  wasmtime_context_t* context() const { return wasmtime_store_context(store.get()); }
};

inline Result<ComponentHandle> compile_fixture(WasmExtensionRuntime& runtime, const std::string& name) {
  return runtime.compile_component(fixture_path(name));
}

inline Result<LoadedExtension> load_extension(WasmExtensionRuntime& runtime, const std::string& name, HostApi& host) {
  auto component = compile_fixture(runtime, name);
  if (!component) return fail(component.error());
  auto store = new_extension_store(runtime.engine_for_new_store(), &host, runtime.bounds());
  if (!store) return fail(store.error());
  LoadedExtension loaded{std::move(*store), {}};
  auto bindings = instantiate_extension(runtime.engine(), loaded.context(), component->get(), runtime.linker(),
                                        runtime.bounds().call_bound);
  if (!bindings) return fail(bindings.error());
  loaded.bindings = *bindings;
  return loaded;
}

}  // namespace orbin::wasm
