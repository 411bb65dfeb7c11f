#pragma once
// The WebAssembly component runtime: one engine and linker, the loaded extensions by id, and
// the editor's documents and workspace folders that every new extension starts with, all
// behind one mutex. Every call into an extension is made with the mutex held; the execution
// bound keeps one from holding it for ever. An extension whose call ran out its bound is left
// unusable by the interrupt's trap: once the mutex's holder is done, a thread of the runtime's
// own instantiates it anew (instantiate_again), so that no command waits for that beyond its
// own calls. Compilation needs only the engine and runs outside the mutex, so a slow compile
// holds up no other extension; it is bounded in memory and time (wasm/compile.hpp). Each store
// is limited in memory, tables and instances, and all of them together against the runtime's
// total.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "extensions/manifest.hpp"
#include "wasm/compile.hpp"
#include "wasm/execution_bound.hpp"
#include "wasm/extension_api.hpp"
#include "wasm/handles.hpp"
#include "wasm/host/settings.hpp"
#include "wasm/host/state.hpp"
#include "wasm/store_limits.hpp"

namespace orbin {

// The answer to a call that names no loaded extension.
inline std::string extension_not_loaded(std::string_view id) { return "extension not loaded: " + std::string(id); }

// One loaded and activated extension. Its store holds the instance and points at the host
// state, so the store goes first (members end in reverse order); move-only, never assigned.
struct LoadedWasmExtension {
  std::string id;
  wasm::ComponentHandle component;  // what it was instantiated from, to do so again
  std::unique_ptr<wasm::WasmHostState> host;
  wasm::StoreHandle store;
  wasm::ExtensionBindings bindings;  // valid with this store only

  LoadedWasmExtension(std::string id, wasm::ComponentHandle component, std::unique_ptr<wasm::WasmHostState> host,
                      wasm::StoreHandle store, wasm::ExtensionBindings bindings)
      : id(std::move(id)),
        component(std::move(component)),
        host(std::move(host)),
        store(std::move(store)),
        bindings(bindings) {}
  LoadedWasmExtension(LoadedWasmExtension&&) = default;
  LoadedWasmExtension& operator=(LoadedWasmExtension&&) = delete;

  wasmtime_context_t* context() const { return wasmtime_store_context(store.get()); }
};

class WasmExtensionRuntime {
 public:
  // Everything the mutex guards.
  struct Tables {
    std::vector<std::string> workspace_folders;  // in the editor's order
    // By id: listing and every visit of the extensions go in this one order.
    std::map<std::string, LoadedWasmExtension> extensions;
    std::map<std::string, wasm::WasmDocument> documents;  // by URI
    // Whose call last ran past a fan-out's bound, asked after the others (wasm/fan_out.hpp).
    std::vector<std::string> ran_past;
  };

  // Builds the engine and its linker; the error names the step that failed. Every entry into
  // an extension may run for `call_bound` (tests shorten it). `settings` are what every
  // extension's host functions read of the machine, `memory` what their stores and compiles
  // may take (tests give their own).
  static Result<std::shared_ptr<WasmExtensionRuntime>> create(
      std::chrono::milliseconds call_bound = wasm::kExtensionCallBound,
      wasm::HostSettings settings = wasm::HostSettings::from_environment(),
      wasm::MemoryLimits memory = wasm::MemoryLimits::from_environment());

  WasmExtensionRuntime(wasm::EngineHandle engine, wasm::LinkerHandle linker, std::chrono::milliseconds call_bound,
                       wasm::HostSettings settings, wasm::MemoryLimits memory)
      : engine_(std::move(engine)),
        linker_(std::move(linker)),
        settings_(std::move(settings)),
        pool_(orbin_memory_pool_new(memory.total_bytes)),
        bounds_{call_bound, pool_.get(), wasm::store_limits(memory)},
        compiler_(engine_.get(), wasm::CompileLimits::standard(memory)) {}

  // Runs `body(Tables&)` with the mutex held and answers what it answers. Host functions run
  // inside calls made from `body` and never take the mutex themselves.
  template <class F>
  decltype(auto) locked(F&& body) {
    std::lock_guard lock(mutex_);
    RunOutLookedFor looked_for(*this);  // ends before the lock
    return std::forward<F>(body)(tables_);
  }

  // Reads `id`, `path`, `version` and `wasm_binary` of the manifest; compiles the component,
  // instantiates it in a fresh store whose host state starts with copies of the documents and
  // folders, and activates it. On success it replaces an extension of the same id (which is
  // dropped without being deactivated); on failure the table is as it was.
  Result<void> load_extension(const extensions::ExtensionManifest& manifest);
  // Deactivates (ignoring the outcome) and drops the extension; an id not loaded is no error.
  void unload_extension(const std::string& id);
  std::vector<std::string> list_extensions();
  // The extension's names, events, commands, languages and legend; a call that fails gives
  // its empty value. Members in ascending byte order of their keys.
  Result<Json> extension_metadata(const std::string& id);

  const wasm_engine_t* engine() const { return engine_.get(); }
  // Reads and compiles a component file within the compile budget, without the mutex; the
  // error is the cause "failed to load wasm component {}: {}" names.
  Result<wasm::ComponentHandle> compile_component(const std::string& file) { return compiler_.compile(file); }
  const wasm::ComponentCompiler& compiler() const { return compiler_; }
  // The engine to make a store in. Guest code runs only in a store, so the thread that
  // advances the engine's epochs starts here, with the first store: a process that loads no
  // extension keeps no thread waking for it.
  wasm_engine_t* engine_for_new_store();
  const wasmtime_component_linker_t* linker() const { return linker_.get(); }
  // What each new store is given: the call bound and the limits.
  const wasm::ExtensionBounds& bounds() const { return bounds_; }
  // The bytes of linear memory all live extensions hold together.
  std::uint64_t memory_in_use() const { return orbin_memory_pool_used(pool_.get()); }

 private:
  // A fresh host state and store for the extension, `component` instantiated in it and
  // activated; with the mutex held. The errors are load_extension's.
  Result<LoadedWasmExtension> instantiate_locked(const wasm::ExtensionIdentity& identity,
                                                 wasm::ComponentHandle component);

  // At the end of each holding of the mutex: wakes the instantiating thread when an extension's
  // call ran out its bound.
  class RunOutLookedFor {
   public:
    explicit RunOutLookedFor(WasmExtensionRuntime& runtime) : runtime_(runtime) {}
    ~RunOutLookedFor() { runtime_.look_for_run_out(); }
    RunOutLookedFor(const RunOutLookedFor&) = delete;
    RunOutLookedFor& operator=(const RunOutLookedFor&) = delete;

   private:
    WasmExtensionRuntime& runtime_;
  };
  void look_for_run_out();
  // The instantiating thread's work: each extension that ran out, instantiated again.
  void instantiate_run_out_again();
  // Instantiates the loaded extension `id` anew from its component, in a fresh store and host
  // state seeded as a load seeds them, activates it and puts it in the old one's place: for an
  // extension whose call ran out its bound, which left the instance unusable. It starts from
  // empty tables, as a reload would. With the mutex held. On failure (a load's errors) the old
  // one stays.
  Result<void> instantiate_again(const std::string& id);

  wasm::EngineHandle engine_;
  wasm::LinkerHandle linker_;
  const wasm::HostSettings settings_;
  wasm::MemoryPoolHandle pool_;  // each store holds it too
  const wasm::ExtensionBounds bounds_;
  wasm::ComponentCompiler compiler_;  // keeps compiled components, which go before the engine
  std::mutex mutex_;
  Tables tables_;  // its stores go before the linker and the engine
  std::once_flag ticker_started_;
  std::optional<wasm::EpochTicker> ticker_;  // stops before the engine goes
  std::mutex run_out_mutex_;
  std::condition_variable_any run_out_wake_;
  bool run_out_ = false;        // guarded by run_out_mutex_
  std::jthread instantiating_;  // started at the first that ran out; stops first
};

}  // namespace orbin
