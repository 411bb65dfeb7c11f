#include "wasm/host_binding.hpp"

#include "wasm/handles.hpp"

namespace orbin::wasm {

namespace {

void delete_binding(void* binding) { delete static_cast<detail::HostBinding*>(binding); }

Result<LinkerInstanceHandle> add_instance(wasmtime_component_linker_instance_t* parent, std::string_view name) {
  wasmtime_component_linker_instance_t* child = nullptr;
  if (auto* error = wasmtime_component_linker_instance_add_instance(parent, name.data(), name.size(), &child))
    return fail(error_text(error));
  return LinkerInstanceHandle(child);
}

}  // namespace

Result<void> add_to_linker(wasmtime_component_linker_t* linker, HostStateGetter getter) {
  LinkerInstanceHandle root(wasmtime_component_linker_root(linker));
  // A parent instance may not be used while a child is open, so each child closes at once.
  if (auto types = add_instance(root.get(), kCommonTypesInstance); !types) return fail(types.error());
  auto host = add_instance(root.get(), kHostApiInstance);
  if (!host) return fail(host.error());
  for (const auto& registration : kHostRegistrations) {
    const auto& name = registration.desc->name;
    // wasmtime owns the binding from here on, and runs the finalizer even when it refuses the name.
    auto* binding = new detail::HostBinding{getter};
    if (auto* error = wasmtime_component_linker_instance_add_func(host->get(), name.data(), name.size(),
                                                                  registration.callback, binding, delete_binding))
      return fail(error_text(error));
  }
  return {};
}

}  // namespace orbin::wasm
