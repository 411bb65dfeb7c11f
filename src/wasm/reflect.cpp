/*
 * Turns wasmtime's description of a component type or function signature into a tree of
 * DeclaredType and DeclaredFunc values. A function's parameters and result are each handed to
 * declared_type, which calls itself for every nested type, so the depth of recursion follows the
 * nesting of the type. Each type that wasmtime hands out sits in a local OwnedValType while its
 * subtree is built and is deleted when that scope ends.
 */
#include "wasm/reflect.hpp"

#include <string>

namespace orbin::wasm {

namespace {

// Holds one type filled in by a wasmtime accessor and deletes it on scope exit. The destructor
// also runs when the accessor returned false, so type_ is zeroed to be in a definite state by
// then.
class OwnedValType {
 public:
  OwnedValType() = default;
  ~OwnedValType() { wasmtime_component_valtype_delete(&type_); }
  // A copy would hold the same handle, and it would be deleted twice.
  OwnedValType(const OwnedValType&) = delete;
  OwnedValType& operator=(const OwnedValType&) = delete;
  // Fill it once per object: a second write would overwrite the first type without deleting it.
  // That is why the loops below declare a new holder on each pass.
  wasmtime_component_valtype_t* out() { return &type_; }
  const wasmtime_component_valtype_t& get() const { return type_; }

 private:
  wasmtime_component_valtype_t type_{};
};

WitKind kind_of(wasmtime_component_valtype_kind_t kind) {
  switch (kind) {
    case WASMTIME_COMPONENT_VALTYPE_BOOL:
      return WitKind::Bool;
    case WASMTIME_COMPONENT_VALTYPE_S8:
      return WitKind::S8;
    case WASMTIME_COMPONENT_VALTYPE_S16:
      return WitKind::S16;
    case WASMTIME_COMPONENT_VALTYPE_S32:
      return WitKind::S32;
    case WASMTIME_COMPONENT_VALTYPE_S64:
      return WitKind::S64;
    case WASMTIME_COMPONENT_VALTYPE_U8:
      return WitKind::U8;
    case WASMTIME_COMPONENT_VALTYPE_U16:
      return WitKind::U16;
    case WASMTIME_COMPONENT_VALTYPE_U32:
      return WitKind::U32;
    case WASMTIME_COMPONENT_VALTYPE_U64:
      return WitKind::U64;
    case WASMTIME_COMPONENT_VALTYPE_F32:
      return WitKind::F32;
    case WASMTIME_COMPONENT_VALTYPE_F64:
      return WitKind::F64;
    case WASMTIME_COMPONENT_VALTYPE_CHAR:
      return WitKind::Char;
    case WASMTIME_COMPONENT_VALTYPE_STRING:
      return WitKind::String;
    case WASMTIME_COMPONENT_VALTYPE_LIST:
      return WitKind::List;
    case WASMTIME_COMPONENT_VALTYPE_RECORD:
      return WitKind::Record;
    case WASMTIME_COMPONENT_VALTYPE_TUPLE:
      return WitKind::Tuple;
    case WASMTIME_COMPONENT_VALTYPE_VARIANT:
      return WitKind::Variant;
    case WASMTIME_COMPONENT_VALTYPE_ENUM:
      return WitKind::Enum;
    case WASMTIME_COMPONENT_VALTYPE_OPTION:
      return WitKind::Option;
    case WASMTIME_COMPONENT_VALTYPE_RESULT:
      return WitKind::Result;
    case WASMTIME_COMPONENT_VALTYPE_FLAGS:
      return WitKind::Flags;
    case WASMTIME_COMPONENT_VALTYPE_OWN:
      return WitKind::Own;
    case WASMTIME_COMPONENT_VALTYPE_BORROW:
      return WitKind::Borrow;
    case WASMTIME_COMPONENT_VALTYPE_FUTURE:
      return WitKind::Future;
    case WASMTIME_COMPONENT_VALTYPE_STREAM:
      return WitKind::Stream;
    case WASMTIME_COMPONENT_VALTYPE_ERROR_CONTEXT:
      return WitKind::ErrorContext;
    case WASMTIME_COMPONENT_VALTYPE_MAP:
      return WitKind::Map;
    // Every kind without a case above lands here, not just one.
    default:
      return WitKind::FixedList;
  }
}

}  // namespace

// The argument is only read and stays the caller's to delete. For example, list<option<u8>> gives
// a List whose single item is an Option, whose single item is a U8.
DeclaredType declared_type(const wasmtime_component_valtype_t& type) {
  DeclaredType out;
  out.kind = kind_of(type.kind);
  switch (type.kind) {
    case WASMTIME_COMPONENT_VALTYPE_RECORD: {
      std::size_t n = wasmtime_component_record_type_field_count(type.of.record);
      for (std::size_t i = 0; i < n; ++i) {
        const char* name = nullptr;
        std::size_t len = 0;
        OwnedValType field;
        // This break leaves the loop, not the switch: the fields read so far are kept.
        if (!wasmtime_component_record_type_field_nth(type.of.record, i, &name, &len, field.out())) break;
        out.fields.push_back({std::string(name, len), declared_type(field.get())});
      }
      break;
    }
    case WASMTIME_COMPONENT_VALTYPE_ENUM: {
      std::size_t n = wasmtime_component_enum_type_names_count(type.of.enum_);
      for (std::size_t i = 0; i < n; ++i) {
        const char* name = nullptr;
        std::size_t len = 0;
        if (wasmtime_component_enum_type_names_nth(type.of.enum_, i, &name, &len)) out.cases.emplace_back(name, len);
      }
      break;
    }
    case WASMTIME_COMPONENT_VALTYPE_LIST: {
      OwnedValType element;
      wasmtime_component_list_type_element(type.of.list, element.out());
      out.items.push_back(declared_type(element.get()));
      break;
    }
    case WASMTIME_COMPONENT_VALTYPE_OPTION: {
      OwnedValType element;
      wasmtime_component_option_type_ty(type.of.option, element.out());
      out.items.push_back(declared_type(element.get()));
      break;
    }
    case WASMTIME_COMPONENT_VALTYPE_TUPLE: {
      std::size_t n = wasmtime_component_tuple_type_types_count(type.of.tuple);
      for (std::size_t i = 0; i < n; ++i) {
        OwnedValType element;
        // An index the accessor refuses is skipped, and later members then move down one place in
        // items.
        if (wasmtime_component_tuple_type_types_nth(type.of.tuple, i, element.out()))
          out.items.push_back(declared_type(element.get()));
      }
      break;
    }
    case WASMTIME_COMPONENT_VALTYPE_RESULT: {
      OwnedValType ok;
      // The assignment in the condition is intended. items holds the ok type first, then the err
      // type, each only if declared, so has_ok and has_err are needed to read it: for result<_,
      // string> has_ok is false and items[0] is the err type.
      if ((out.has_ok = wasmtime_component_result_type_ok(type.of.result, ok.out())))
        out.items.push_back(declared_type(ok.get()));
      OwnedValType err;
      if ((out.has_err = wasmtime_component_result_type_err(type.of.result, err.out())))
        out.items.push_back(declared_type(err.get()));
      break;
    }
    // Other kinds, variants and flags among them, carry their kind alone.
    default:
      break;
  }
  return out;
}

DeclaredFunc declared_func(const wasmtime_component_func_type_t* type) {
  DeclaredFunc out;
  out.is_async = wasmtime_component_func_type_async(type);
  std::size_t n = wasmtime_component_func_type_param_count(type);
  for (std::size_t i = 0; i < n; ++i) {
    // The accessor reports the parameter's name too, but only the type is kept, so parameters are
    // told apart by position.
    const char* name = nullptr;
    std::size_t len = 0;
    OwnedValType param;
    if (wasmtime_component_func_type_param_nth(type, i, &name, &len, param.out()))
      out.params.push_back(declared_type(param.get()));
  }
  OwnedValType result;
  // A function without a result leaves out.result as it was constructed.
  if (wasmtime_component_func_type_result(type, result.out())) out.result = declared_type(result.get());
  return out;
}

}  // namespace orbin::wasm
