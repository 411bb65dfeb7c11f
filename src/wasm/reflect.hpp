#pragma once
// Reads wasmtime's type reflection into the checker's own declaration trees. Every accessor of
// the C API hands out an owned copy; this file is the one place that deletes them.
#include <wasmtime.h>

#include "wasm/type_check.hpp"

namespace orbin::wasm {

DeclaredType declared_type(const wasmtime_component_valtype_t& type);
DeclaredFunc declared_func(const wasmtime_component_func_type_t* type);

}  // namespace orbin::wasm
