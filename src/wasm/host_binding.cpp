#include "wasm/host_binding.hpp"

#include "wasm/handles.hpp"

namespace orbin::wasm {

namespace detail {

void delete_binding(void* binding) { delete static_cast<HostBinding*>(binding); }

Result<void> defined(wasmtime_error_t* error) {
  if (error) return fail(error_text(error));
  return {};
}

void answer_bytes(orbin_byte_answer_t* answer, const WitResult<Bytes>& result) {
  if (result) {
    orbin_byte_answer_ok(answer, result->data(), result->size());
  } else {
    orbin_byte_answer_err(answer, result.error().data(), result.error().size());
  }
}

void answer_void(orbin_byte_answer_t* answer, const WitResult<void>& result) {
  if (result) {
    orbin_byte_answer_ok(answer, nullptr, 0);
  } else {
    orbin_byte_answer_err(answer, result.error().data(), result.error().size());
  }
}

}  // namespace detail

namespace {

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
    // The definition owns the binding from here on, and lets it go even when the name is refused.
    if (auto added = registration.define(host->get(), registration.desc->name, new detail::HostBinding{getter}); !added)
      return added;
  }
  return {};
}

}  // namespace orbin::wasm
