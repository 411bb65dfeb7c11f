#pragma once
// The check of an extension's declared types against the world's descriptors. wasmtime does not
// check dynamically typed host functions or untyped calls, so this is the only check there is.
// Messages name the expected thing first and the declaration second; contexts are prefixed
// outermost first ("type mismatch for field range: expected `option` found `record`").
#include <optional>
#include <string>
#include <vector>

#include "wasm/wit_types.hpp"

namespace orbin::wasm {

struct DeclaredField;

// A type as the extension declares it. Lists and options have one item, tuples one per element;
// a result has `has_ok`/`has_err` and its present payloads in `items` (ok first).
struct DeclaredType {
  WitKind kind = WitKind::Bool;
  std::vector<DeclaredField> fields;
  std::vector<std::string> cases;
  std::vector<DeclaredType> items;
  bool has_ok = false;
  bool has_err = false;
};

struct DeclaredField {
  std::string name;
  DeclaredType type;
};

struct DeclaredFunc {
  bool is_async = false;
  std::vector<DeclaredType> params;
  std::optional<DeclaredType> result;
};

// The first mismatch between what the host expects and what is declared, or nothing.
std::optional<std::string> check_type(const TypeDesc& expected, const DeclaredType& declared);

// A function's check: async first, then the parameters as one tuple ("type mismatch with
// parameters: ..."), then the result as a 0- or 1-tuple ("type mismatch with results: ...").
std::optional<std::string> check_func(const FuncDesc& expected, const DeclaredFunc& declared);

}  // namespace orbin::wasm
