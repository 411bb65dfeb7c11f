/*
 * Names wasmtime's value kinds for error messages. The kind is the table index, so the order must
 * follow wasmtime's constants: 2 gives "u8".
 */
#include "wasm/values.hpp"

namespace orbin::wasm::detail {

std::string_view val_kind_name(wasmtime_component_valkind_t kind) {
  static constexpr std::string_view kNames[] = {
      "bool",   "s8",   "u8",     "s16",   "u16",     "s32",  "u32",    "s64",    "u64",   "f32",      "f64", "char",
      "string", "list", "record", "tuple", "variant", "enum", "option", "result", "flags", "resource", "map"};
  return kind < std::size(kNames) ? kNames[kind] : "unknown";
}

}  // namespace orbin::wasm::detail
