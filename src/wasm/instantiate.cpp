/*
 * Builds the store an extension runs in, then turns a component into a set of type-checked export
 * functions. The store comes first, because instantiation works in its context. Imports and export
 * names are checked before instantiation, so a component that lacks one fails before its start
 * code runs; export types are checked afterwards on the live functions. The checking helpers
 * return an error text, with nullopt meaning accepted, and the public functions wrap the first
 * such text into their own failure.
 */
#include "wasm/instantiate.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <vector>

#include "wasm/execution_bound.hpp"
#include "wasm/reflect.hpp"

namespace orbin::wasm {

namespace {

// Owns an item that wasmtime writes through out(), and deletes it on scope exit only if out() was
// called. Copying is off because two copies would delete the same item. Use a new object for each
// fill, as the loops below do: a second fill would overwrite the first item without deleting it.
class OwnedItem {
 public:
  OwnedItem() = default;
  ~OwnedItem() {
    if (filled_) wasmtime_component_item_delete(&item_);
  }
  OwnedItem(const OwnedItem&) = delete;
  OwnedItem& operator=(const OwnedItem&) = delete;
  wasmtime_component_item_t* out() {
    filled_ = true;
    return &item_;
  }
  const wasmtime_component_item_t& get() const { return item_; }

 private:
  wasmtime_component_item_t item_{};
  bool filled_ = false;
};

// Supplies the noun for error messages; a kind without its own case reads as "type".
std::string_view item_desc(wasmtime_component_item_kind_t kind) {
  switch (kind) {
    case WASMTIME_COMPONENT_ITEM_COMPONENT:
      return "component";
    case WASMTIME_COMPONENT_ITEM_COMPONENT_INSTANCE:
      return "instance";
    case WASMTIME_COMPONENT_ITEM_MODULE:
      return "module";
    case WASMTIME_COMPONENT_ITEM_COMPONENT_FUNC:
      return "function";
    case WASMTIME_COMPONENT_ITEM_RESOURCE:
      return "resource";
    default:
      return "type";
  }
}

// The interface name and version of an import name "ns:pkg/iface@1.2.3".
struct ImportName {
  std::string_view base;
  std::optional<std::string_view> version;
};

ImportName split_name(std::string_view name) {
  auto at = name.find('@');
  if (at == std::string_view::npos) return {name, std::nullopt};
  return {name.substr(0, at), name.substr(at + 1)};
}

// Compatible the way wasmtime's linker matches versions: for 0.x releases, the same 0.x.
bool compatible_with_0_1(const std::optional<std::string_view>& version) {
  // The dot in the prefix matters: "0.1.7" passes, while "0.10.0" does not.
  return version && (*version == "0.1" || version->starts_with("0.1."));
}

const FuncDesc* host_function(std::string_view name) {
  for (const auto& f : kHostFunctions)
    if (f.name == name) return &f;
  return nullptr;
}

// Checks one export of an imported instance; `allow_functions` is false for a types-only instance.
std::optional<std::string> check_instance_export(std::string_view name, const wasmtime_component_item_t& item,
                                                 bool host_api) {
  // A type needs no implementation from the host, so it passes in any instance.
  if (item.kind == WASMTIME_COMPONENT_ITEM_TYPE) return std::nullopt;
  if (item.kind != WASMTIME_COMPONENT_ITEM_COMPONENT_FUNC)
    return fmt::format("instance export `{}` has the wrong type: {} implementation is missing", name,
                       item_desc(item.kind));
  // Null covers two cases with one message: the host API has no function of this name, or the
  // instance is not the host API and may not export functions at all.
  const FuncDesc* expected = host_api ? host_function(name) : nullptr;
  if (!expected)
    return fmt::format("instance export `{}` has the wrong type: function implementation is missing", name);
  if (auto e = check_func(*expected, declared_func(item.of.component_func)))
    return fmt::format("instance export `{}` has the wrong type: {}", name, *e);
  return std::nullopt;
}

std::optional<std::string> check_import(const wasm_engine_t* engine, std::string_view name,
                                        const wasmtime_component_item_t& item) {
  auto [base, version] = split_name(name);
  // WASI is registered by wasmtime itself, which checks those imports when instantiating.
  if (base.starts_with("wasi:")) return std::nullopt;
  // An unknown interface, or the host API at "0.2.0", is not refused by name here. It leaves this
  // flag false, so its types still pass and its first function export is reported as missing.
  bool host_api = base == "orbin:extension/host-api" && compatible_with_0_1(version);
  bool common_types = base == "orbin:extension/common-types" && compatible_with_0_1(version);
  if (item.kind != WASMTIME_COMPONENT_ITEM_COMPONENT_INSTANCE) {
    if (item.kind == WASMTIME_COMPONENT_ITEM_TYPE) return std::nullopt;
    // The host offers instances only, so a function or module imported directly at the top level
    // ends here.
    return fmt::format("{} implementation is missing", item_desc(item.kind));
  }
  const auto* instance = item.of.component_instance;
  std::size_t n = wasmtime_component_instance_type_export_count(instance, engine);
  for (std::size_t i = 0; i < n; ++i) {
    const char* export_name = nullptr;
    std::size_t len = 0;
    OwnedItem export_item;
    if (!wasmtime_component_instance_type_export_nth(instance, engine, i, &export_name, &len, export_item.out()))
      continue;
    if (auto e = check_instance_export({export_name, len}, export_item.get(), host_api && !common_types)) return e;
  }
  return std::nullopt;
}

}  // namespace

Result<StoreHandle> new_extension_store(wasm_engine_t* engine, HostApi* host, const ExtensionBounds& bounds,
                                        GuestOutput::LineSink output) {
  // The host pointer becomes the store's data, where host calls look it up again. The null
  // finalizer means the store does not own the host, which must therefore outlive it.
  StoreHandle store(wasmtime_store_new(engine, host, nullptr));
  // Without a host there is no memory counter to hand over, hence the null.
  orbin_store_limit(store.get(), bounds.pool, &bounds.store, host ? &host->guest_memory_bytes : nullptr);
  wasmtime_context_t* context = wasmtime_store_context(store.get());
  if (auto set = set_wasi_context(context, std::move(output)); !set) return fail(set.error());
  arm_deadline(context, bounds.call_bound);
  return store;
}

// Stops at the first import that cannot be met. A component importing a bare function `f` fails
// with "component imports function `f`, but a matching implementation was not found in the linker:
// function implementation is missing".
Result<void> check_imports(const wasm_engine_t* engine, const wasmtime_component_t* component) {
  ComponentTypeHandle type(wasmtime_component_type(component));
  std::size_t n = wasmtime_component_type_import_count(type.get(), engine);
  for (std::size_t i = 0; i < n; ++i) {
    const char* name = nullptr;
    std::size_t len = 0;
    OwnedItem item;
    if (!wasmtime_component_type_import_nth(type.get(), engine, i, &name, &len, item.out())) continue;
    std::string_view import_name(name, len);
    if (auto e = check_import(engine, import_name, item.get()))
      return fail(
          fmt::format("component imports {} `{}`, but a matching implementation was not found in the linker: {}",
                      item_desc(item.get().kind), import_name, *e));
  }
  return {};
}

Result<ExtensionBindings> instantiate_extension(const wasm_engine_t* engine, wasmtime_context_t* context,
                                                const wasmtime_component_t* component,
                                                const wasmtime_component_linker_t* linker,
                                                std::chrono::milliseconds call_bound) {
  // 1. Imports.
  if (auto linked = check_imports(engine, component); !linked) return fail(linked.error());

  // 2. The export locations, in declaration order; the first missing one fails.
  ExportIndexHandle api(wasmtime_component_get_export_index(component, nullptr, kExtensionApiInstance.data(),
                                                            kExtensionApiInstance.size()));
  if (!api) return fail(fmt::format("no exported instance named `{}`", kExtensionApiInstance));
  // Filled in the order of kExportFunctions, so indices[i] belongs to kExportFunctions[i]; step 4
  // relies on this pairing.
  std::vector<ExportIndexHandle> indices;
  indices.reserve(kExportFunctionCount);
  for (const auto& f : kExportFunctions) {
    // The lookup is made inside `api`, so a function of the same name exported at the top level of
    // the component does not count.
    ExportIndexHandle index(wasmtime_component_get_export_index(component, api.get(), f.name.data(), f.name.size()));
    if (!index)
      return fail(fmt::format("instance export `{}` does not have export `{}`", kExtensionApiInstance, f.name));
    indices.push_back(std::move(index));
  }

  // 3. Instantiate; start code runs here.
  wasmtime_component_instance_t instance{};
  // Armed again although new_extension_store already did so, because time may have passed since
  // then and the start code should get the full call bound.
  arm_deadline(context, call_bound);
  if (auto* error = wasmtime_component_linker_instantiate(linker, context, component, &instance))
    return fail(error_text(error));

  // 4. Each export's type, parameters before result.
  ExtensionBindings bindings;
  // Kept with the functions so that later calls can be given the same bound.
  bindings.call_bound = call_bound;
  for (std::size_t i = 0; i < kExportFunctionCount; ++i) {
    const auto& f = kExportFunctions[i];
    if (!wasmtime_component_instance_get_func(&instance, context, indices[i].get(), &bindings.funcs[i]))
      return fail(fmt::format("failed to find function export `{}`", f.name));
    // The type is read from the instantiated function, which is why this check cannot come before
    // step 3. A mismatch is therefore found after the start code has run, and no bindings are
    // returned.
    FuncTypeHandle type(wasmtime_component_func_type(&bindings.funcs[i], context));
    if (auto e = check_func(f, declared_func(type.get())))
      return fail(fmt::format("failed to convert function `{}` to given type: {}", f.name, *e));
  }
  return bindings;
}

}  // namespace orbin::wasm
