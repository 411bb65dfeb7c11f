#pragma once
// Owning handles over the wasmtime C API objects, and the conversion of its errors to one-line text.
#include <wasmtime.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orbin::wasm {

template <class T, void (*Delete)(T*)>
struct HandleDeleter {
  void operator()(T* p) const noexcept {
    if (p) Delete(p);
  }
};

template <class T, void (*Delete)(T*)>
using Handle = std::unique_ptr<T, HandleDeleter<T, Delete>>;

using EngineHandle = Handle<wasm_engine_t, wasm_engine_delete>;
using LinkerHandle = Handle<wasmtime_component_linker_t, wasmtime_component_linker_delete>;
using LinkerInstanceHandle = Handle<wasmtime_component_linker_instance_t, wasmtime_component_linker_instance_delete>;
using ComponentHandle = Handle<wasmtime_component_t, wasmtime_component_delete>;
using ComponentTypeHandle = Handle<wasmtime_component_type_t, wasmtime_component_type_delete>;
using FuncTypeHandle = Handle<wasmtime_component_func_type_t, wasmtime_component_func_type_delete>;
using ExportIndexHandle = Handle<wasmtime_component_export_index_t, wasmtime_component_export_index_delete>;
using StoreHandle = Handle<wasmtime_store_t, wasmtime_store_delete>;
using ErrorHandle = Handle<wasmtime_error_t, wasmtime_error_delete>;

// The error's description on one line: the cause chain joined with ": ", without the wasm and
// Rust backtraces (which depend on the build and the environment). Takes ownership of `error`.
std::string error_text(wasmtime_error_t* error);
// The same from the error's message as wasmtime_error_message gives it (from another process).
std::string error_message_text(std::string_view message);

// Answers the error's text prefixed by `context` ("{context}: {cause}"), or success when null.
Result<void> check(wasmtime_error_t* error, std::string_view context);

// An owned wasm_name_t (a byte vector) viewed as text.
class Name {
 public:
  Name() { wasm_name_new_empty(&name_); }
  ~Name() { wasm_name_delete(&name_); }
  Name(const Name&) = delete;
  Name& operator=(const Name&) = delete;
  wasm_name_t* get() { return &name_; }
  std::string_view view() const { return {name_.data ? name_.data : "", name_.size}; }

 private:
  wasm_name_t name_;
};

}  // namespace orbin::wasm
