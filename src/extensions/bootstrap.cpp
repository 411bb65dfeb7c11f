/*
 * Starts the extension platform and builds the JSON answer the front end connects with. Control
 * runs straight through bootstrap_platform: manifests are discovered and turned into init data,
 * the host is started for its port, the Node.js runtime is resolved, and WebAssembly manifests go
 * to a detached thread. A failing step returns its error at once, so the thread starts only after
 * the host and runtime steps have succeeded. The thread shares no manifest with the caller,
 * because its job holds copies.
 */
#include "extensions/bootstrap.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "extensions/discovery.hpp"
#include "extensions/folders.hpp"
#include "extensions/init_data.hpp"
#include "extensions/node_runtime.hpp"
#include "extensions/settings.hpp"
#include "platform/thread.hpp"

namespace orbin::extensions {
namespace {

Json runtime_json(const NodeRuntime& runtime) {
  Json j = Json::object();
  j["bundled"] = runtime.bundled;
  j["path"] = runtime.path;
  j["source"] = runtime.source;
  j["version"] = json_or_null(runtime.version);
  return j;
}

// `kind` names the extensions in the warning ("WASM", "Node").
void warn_passed_over(std::string_view kind, const std::vector<std::string>& passed_over) {
  if (passed_over.empty()) return;
  log::warn(log::kExtensionPlatform,
            "[platform] not loading the {} extensions of the working directory ({}): set {}=1 to trust them", kind,
            fmt::join(passed_over, ", "), kTrustWorkingDirectoryExtensions);
}

Json paths_json(const ExtensionPlatformSettings& settings) {
  Json j = Json::object();
  j["builtinExtensionsDir"] = path_text(builtin_extensions_dir(settings));
  j["globalStorageDir"] = path_text(global_storage_dir(settings));
  j["serverScript"] = path_text(extension_host_script(settings));
  j["userExtensionsDir"] = path_text(user_extensions_dir(settings));
  return j;
}

}  // namespace

std::vector<ExtensionManifest> select_wasm_manifests(const std::vector<ExtensionManifest>& manifests) {
  std::vector<ExtensionManifest> out;
  // A WebAssembly manifest without a binary is left out here but still appears in the bootstrap
  // answer.
  for (const auto& m : manifests)
    if (m.kind == ExtensionKind::Wasm && m.wasm_binary) out.push_back(m);
  return out;
}

Json bootstrap_extension_entry(const ExtensionManifest& m) {
  Json j = Json::object();
  j["activationEvents"] = m.activation_events;
  j["browser"] = json_or_null(m.browser);
  j["contributes"] = m.contributes_keys;
  j["id"] = m.id;
  j["kind"] = m.kind == ExtensionKind::Wasm ? "wasm" : "node";
  j["location"] = m.path;
  j["main"] = json_or_null(m.main);
  j["name"] = m.display_name;
  j["version"] = m.version;
  j["wasmBinary"] = json_or_null(m.wasm_binary);
  return j;
}

// Runs on the detached thread and takes the job by value, so the manifests and the load function
// outlive the bootstrap call. A failing load costs only its own extension: with 3 manifests and 1
// failure the event still carries 3.
void wasm_extension_loader(WasmLoadingJob job) {
  for (const auto& manifest : job.manifests)
    if (auto loaded = job.load(manifest); !loaded)
      log::warn(log::kExtensionPlatform, "[platform] failed to load WASM ext {}: {}", manifest.id, loaded.error());
  log::info(log::kExtensionPlatform, "[platform] {} WASM extensions loaded, emitting ready event", job.count);
  // Emitted after the loop, so a listener hears it only when each load has returned.
  job.app->events().emit(kWasmExtensionsReady, Json(job.count));
}

Result<Json> bootstrap_platform(const AppHandle& app, ExtensionPlatformSupervisor& supervisor,
                                const WasmExtensionLoad& load) {
  const ExtensionPlatformSettings& settings = settings_of(app);
  auto manifests = discover_extensions(settings, extension_search_paths(settings));
  std::vector<std::string> node_passed_over;
  // The descriptions step fills node_passed_over as a side effect, so the warning can come only
  // after this statement. The text is also built before the host starts, so a failure here starts
  // nothing.
  auto init_text =
      init_data_text(build_init_data(settings, host_extension_descriptions(settings, manifests, node_passed_over)));
  if (!init_text) return fail(init_text.error());
  warn_passed_over("Node", node_passed_over);
  auto port = supervisor.start(app);
  if (!port) return fail(port.error());
  auto runtime = resolve_node_runtime(settings);
  if (!runtime) return fail(runtime.error());

  if (auto wasm = select_wasm_manifests(manifests); !wasm.empty()) {
    // Those passed over stay in the answer, so the page still waits for the ready event: the
    // loader runs (and announces) even when none is left.
    std::vector<std::string> passed_over;
    wasm = trusted_manifests(settings, std::move(wasm), passed_over);
    warn_passed_over("WASM", passed_over);
    // Counted before the list is moved into the job, since the moved-from vector no longer tells
    // the number.
    std::size_t count = wasm.size();
    log::info(log::kExtensionPlatform, "[platform] loading {} WASM extensions in background", count);
    // load is copied because the caller's reference may end before the thread does; app is kept as
    // a bare pointer, which its process-long life allows.
    WasmLoadingJob job{&app, std::move(wasm), load, count};
    auto started =
        platform::start_detached([job = std::move(job)]() mutable { wasm_extension_loader(std::move(job)); });
    // Without the thread nothing would load and the ready event would never come.
    if (!started) return fail(fmt::format("failed to start the WASM extension loader: {}", started.error()));
  }

  Json extensions = Json::array();
  for (const auto& m : manifests) extensions.push_back(bootstrap_extension_entry(m));
  Json transport = Json::object();
  // The port is the one supervisor.start returned, so this part of the answer depends on the host
  // having started.
  transport["endpoint"] = fmt::format("ws://127.0.0.1:{}/", *port);
  transport["kind"] = "websocket";

  Json result = Json::object();
  result["extensions"] = std::move(extensions);
  result["initDataJson"] = std::move(*init_text);
  result["paths"] = paths_json(settings);
  result["runtime"] = runtime_json(*runtime);
  result["sessionKind"] = "local";
  result["transport"] = std::move(transport);
  return result;
}

}  // namespace orbin::extensions
