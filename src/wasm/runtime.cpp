#include "wasm/runtime.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "text/path_syntax.hpp"
#include "wasm/host_binding.hpp"
#include "wasm/instantiate.hpp"

namespace orbin {

Result<std::shared_ptr<WasmExtensionRuntime>> WasmExtensionRuntime::create(std::chrono::milliseconds call_bound,
                                                                           wasm::HostSettings settings,
                                                                           wasm::MemoryLimits memory) {
  // The component model and the epochs of the execution bound (the compiler process makes the
  // same engine); nothing else is set, so the configuration is valid and engine creation (which
  // aborts rather than failing in this wasmtime) cannot go wrong.
  wasm::EngineHandle engine(orbin_engine_new());
  if (!engine) return fail("failed to create engine: the configuration was refused");

  wasm::LinkerHandle linker(wasmtime_component_linker_new(engine.get()));
  // WASI with its waits ended by the execution bound.
  if (auto added = wasm::check(orbin_component_linker_add_bounded_wasip2(linker.get()), "add WASI to linker"); !added)
    return fail(added.error());
  // Each extension's store data is its host state, which implements the host interface.
  auto host_state = [](void* data) { return static_cast<wasm::HostApi*>(data); };
  if (auto added = wasm::add_to_linker(linker.get(), host_state); !added)
    return fail("add WIT bindings to linker: " + added.error());
  settings.memory_bytes = memory.extension_bytes;
  return std::make_shared<WasmExtensionRuntime>(std::move(engine), std::move(linker), call_bound, std::move(settings),
                                                memory);
}

wasm_engine_t* WasmExtensionRuntime::engine_for_new_store() {
  std::call_once(ticker_started_, [this] { ticker_.emplace(engine_.get(), bounds_.call_bound); });
  return engine_.get();
}

Result<void> WasmExtensionRuntime::load_extension(const extensions::ExtensionManifest& manifest) {
  if (!manifest.wasm_binary) return fail("manifest has no wasm_binary");
  std::string file = manifest.path;
  paths::native_syntax().push(file, *manifest.wasm_binary);
  log::info(log::kExtensionWasm, "loading WASM extension: {} from {}", manifest.id, file);

  auto component = compiler_.compile(file);
  if (!component) return fail(fmt::format("failed to load wasm component {}: {}", file, component.error()));

  std::lock_guard lock(mutex_);
  auto loaded = instantiate_locked({manifest.id, manifest.path, manifest.version}, std::move(*component));
  if (!loaded) return fail(loaded.error());
  log::info(log::kExtensionWasm, "loaded WASM extension: {}", manifest.id);

  // The new record takes the old one's place; the old one is then dropped, never deactivated.
  auto replaced = tables_.extensions.extract(manifest.id);
  tables_.extensions.emplace(manifest.id, std::move(*loaded));
  return {};
}

Result<LoadedWasmExtension> WasmExtensionRuntime::instantiate_locked(const wasm::ExtensionIdentity& identity,
                                                                     wasm::ComponentHandle component) {
  auto host = std::make_unique<wasm::WasmHostState>(identity, settings_);
  // The store's data is the HostApi part of the state: what the linker's getter casts back.
  // What the extension prints goes to its log; the state outlives the store.
  auto store = wasm::new_extension_store(engine_for_new_store(), host.get(), bounds_,
                                         [state = host.get()](wasm::GuestStream stream, std::string line) {
                                           state->keep_output_line(wasm::stream_name(stream), std::move(line));
                                         });
  const auto not_instantiated = [&](const std::string& cause) {
    return fail(fmt::format("failed to instantiate {}: {}", identity.id, cause));
  };
  if (!store) return not_instantiated(store.error());
  // The extension sees the editor's documents and folders from its first instruction on.
  host->documents = tables_.documents;
  host->workspace_folders = tables_.workspace_folders;

  wasmtime_context_t* context = wasmtime_store_context(store->get());
  auto bindings =
      wasm::instantiate_extension(engine_.get(), context, component.get(), linker_.get(), bounds_.call_bound);
  if (!bindings) return not_instantiated(bindings.error());
  auto activated = wasm::call_activate(*bindings, context);
  if (!activated) return fail(fmt::format("activate failed for {}: {}", identity.id, activated.error().message));
  if (!*activated) return fail(fmt::format("extension {} returned error: {}", identity.id, activated->error()));
  return LoadedWasmExtension(identity.id, std::move(component), std::move(host), std::move(*store), *bindings);
}

Result<void> WasmExtensionRuntime::instantiate_again(const std::string& id) {
  auto found = tables_.extensions.find(id);
  if (found == tables_.extensions.end()) return fail(extension_not_loaded(id));
  const wasm::WasmHostState& old = *found->second.host;
  auto fresh = instantiate_locked({old.extension_id, old.extension_path, old.extension_version},
                                  wasm::ComponentHandle(wasmtime_component_clone(found->second.component.get())));
  if (!fresh) return fail(fresh.error());
  // The table's order is by id, so the new record stands where the old one did.
  tables_.extensions.erase(found);
  tables_.extensions.emplace(id, std::move(*fresh));
  return {};
}

void WasmExtensionRuntime::look_for_run_out() {
  bool any = false;
  for (const auto& [id, extension] : tables_.extensions) any = any || extension.bindings.ran_out;
  if (!any) return;
  // Started with the mutex held, so once only.
  if (!instantiating_.joinable())
    instantiating_ = std::jthread([this](std::stop_token stop) {
      while (true) {
        {
          std::unique_lock lock(run_out_mutex_);
          if (!run_out_wake_.wait(lock, stop, [this] { return run_out_; })) return;
          run_out_ = false;
        }
        instantiate_run_out_again();
      }
    });
  std::lock_guard lock(run_out_mutex_);
  run_out_ = true;
  run_out_wake_.notify_one();
}

void WasmExtensionRuntime::instantiate_run_out_again() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> run_out;
  for (const auto& [id, extension] : tables_.extensions)
    if (extension.bindings.ran_out) run_out.push_back(id);
  for (const auto& id : run_out) {
    if (auto again = instantiate_again(id); !again) {
      // Tried once: the instance stays as its trap left it, and is not tried again.
      tables_.extensions.at(id).bindings.ran_out = false;
      log::warn(log::kExtensionWasm, "WASM extension {} could not be instantiated again after its call ran out: {}", id,
                again.error());
      continue;
    }
    log::info(log::kExtensionWasm, "WASM extension {} instantiated again after its call ran out", id);
  }
}

void WasmExtensionRuntime::unload_extension(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto removed = tables_.extensions.extract(id);
  if (removed.empty()) return;
  LoadedWasmExtension& extension = removed.mapped();
  // Whatever deactivate does, the extension goes.
  (void)wasm::call_deactivate(extension.bindings, extension.context());
  log::info(log::kExtensionWasm, "unloaded WASM extension: {}", id);
}

std::vector<std::string> WasmExtensionRuntime::list_extensions() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, extension] : tables_.extensions) ids.push_back(id);
  return ids;
}

Result<Json> WasmExtensionRuntime::extension_metadata(const std::string& id) {
  std::lock_guard lock(mutex_);
  RunOutLookedFor looked_for(*this);
  auto found = tables_.extensions.find(id);
  if (found == tables_.extensions.end()) return fail(extension_not_loaded(id));
  const auto& bindings = found->second.bindings;
  wasmtime_context_t* context = found->second.context();
  // Each call that fails gives its type's empty value, and the rest are still made. A trap
  // leaves the instance unusable, so every call after one fails too.
  auto or_empty = [](auto called) {
    using Value = typename decltype(called)::value_type;
    return called ? std::move(*called) : Value{};
  };
  auto name = or_empty(wasm::call_get_name(bindings, context));
  auto display_name = or_empty(wasm::call_get_display_name(bindings, context));
  auto version = or_empty(wasm::call_get_version(bindings, context));
  auto publisher = or_empty(wasm::call_get_publisher(bindings, context));
  auto activation_events = or_empty(wasm::call_get_activation_events(bindings, context));
  auto commands = or_empty(wasm::call_get_commands(bindings, context));
  auto languages = or_empty(wasm::call_get_languages(bindings, context));
  auto legend = or_empty(wasm::call_get_semantic_tokens_legend(bindings, context));

  Json command_list = Json::array();
  for (const auto& command : commands) command_list.push_back(Json{{"id", command.id}, {"title", command.title}});
  Json legend_json;
  if (legend) legend_json = Json{{"tokenModifiers", legend->token_modifiers}, {"tokenTypes", legend->token_types}};
  // Keys in ascending byte order.
  return Json{{"activationEvents", activation_events},
              {"commands", std::move(command_list)},
              {"displayName", display_name},
              {"id", id},
              {"languages", languages},
              {"name", name},
              {"publisher", publisher},
              {"semanticTokensLegend", std::move(legend_json)},
              {"version", version}};
}

}  // namespace orbin
