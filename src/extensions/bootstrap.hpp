#pragma once
// The one call that brings the extension platform up: discovery, the Node.js host started or
// reused, the answer the front end connects with, and the WebAssembly extensions handed to a
// background thread that loads them and then announces it. What the working directory's
// extension folders hold is listed but handed to neither host unless the user trusts it
// (`trusted_manifests`); one warning per kind names those passed over and the variable.
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "extensions/discovery.hpp"
#include "extensions/manifest.hpp"
#include "extensions/supervisor.hpp"

namespace orbin::extensions {

inline constexpr std::string_view kWasmExtensionsReady = "orbin-wasm-extensions-ready";

// Loads one WebAssembly extension into the runtime; the error is the load's own text. The
// runtime sits above this layer, so the caller hands the load in (holding the runtime alive).
using WasmExtensionLoad = std::function<Result<void>(const ExtensionManifest&)>;

// What the loading thread owns. The application handle lives until the process ends.
struct WasmLoadingJob {
  const AppHandle* app = nullptr;
  std::vector<ExtensionManifest> manifests;
  WasmExtensionLoad load;
  std::size_t count = 0;
};

// Copies of the WebAssembly manifests that name a binary, in their order.
std::vector<ExtensionManifest> select_wasm_manifests(const std::vector<ExtensionManifest>& manifests);

// The front end's record of one extension, members in byte order.
Json bootstrap_extension_entry(const ExtensionManifest& manifest);

// Loads every manifest in order (a failure is logged and skipped), then emits the ready event
// with the job's count: the number handed over, not the number that loaded.
void wasm_extension_loader(WasmLoadingJob job);

// The bootstrap answer, members in byte order; starts the loading thread when there are
// WebAssembly manifests and does not wait for it. A failed host start ends it before any load.
Result<Json> bootstrap_platform(const AppHandle& app, ExtensionPlatformSupervisor& supervisor,
                                const WasmExtensionLoad& load);

}  // namespace orbin::extensions
