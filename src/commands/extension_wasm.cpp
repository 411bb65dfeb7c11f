#include "commands/extension_wasm.hpp"

#include <algorithm>

#include "text/path_syntax.hpp"

namespace orbin {
namespace {

// The manifest of a component named by its file: the folder is the path without its last
// component ("." when nothing is left of an empty path or a root, "" for a bare name, which
// the system then finds from the current folder), the binary its last component.
extensions::ExtensionManifest manifest_for_file(const std::string& id, const std::string& wasm_path) {
  const auto& syntax = paths::native_syntax();
  auto parts = syntax.components(wasm_path);
  bool root_only = std::all_of(parts.begin(), parts.end(), [](const paths::Component& c) {
    return c.kind == paths::ComponentKind::Root || c.kind == paths::ComponentKind::Prefix;
  });
  extensions::ExtensionManifest manifest;
  manifest.id = id;
  manifest.name = id;
  manifest.display_name = id;
  manifest.version = "0.0.0";
  manifest.path = root_only ? "." : std::string(syntax.parent(wasm_path));
  manifest.kind = extensions::ExtensionKind::Wasm;
  manifest.wasm_binary = std::string(syntax.file_name(wasm_path));
  manifest.source = "user";
  return manifest;
}

}  // namespace

void register_extension_wasm_commands(CommandRegistry& r) {
  r.manage<WasmExtensionRuntime>([] { return WasmExtensionRuntime::create(); }, "failed to initialize WASM runtime");
  r.command(
      "wasm_load_extension",
      [](WasmExtensionRuntime& runtime, const std::string& id, const std::string& wasm_path) -> Result<Unit> {
        if (auto loaded = runtime.load_extension(manifest_for_file(id, wasm_path)); !loaded)
          return fail(loaded.error());
        return Unit{};
      },
      state<WasmExtensionRuntime>(), arg<std::string>("extensionId"), arg<std::string>("wasmPath"));
  r.command(
      "wasm_unload_extension",
      [](WasmExtensionRuntime& runtime, const std::string& id) -> Result<Unit> {
        runtime.unload_extension(id);
        return Unit{};
      },
      state<WasmExtensionRuntime>(), arg<std::string>("extensionId"));
  r.command(
      "wasm_list_extensions",
      [](WasmExtensionRuntime& runtime) -> Result<std::vector<std::string>> { return runtime.list_extensions(); },
      state<WasmExtensionRuntime>());
  r.command("wasm_get_extension_metadata", &WasmExtensionRuntime::extension_metadata, state<WasmExtensionRuntime>(),
            arg<std::string>("extensionId"));
}

}  // namespace orbin
