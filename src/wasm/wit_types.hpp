#pragma once
// The vocabulary of the extension world: type descriptors for the type check, function
// signatures, and the traits through which generated records and enums are converted.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "wasm/world_counts.hpp"

namespace orbin::wasm {

// Every kind of component value type, as the extension may declare it.
enum class WitKind : std::uint8_t {
  Bool,
  S8,
  U8,
  S16,
  U16,
  S32,
  U32,
  S64,
  U64,
  F32,
  F64,
  Char,
  String,
  List,
  Record,
  Tuple,
  Variant,
  Enum,
  Option,
  Result,
  Flags,
  Own,
  Borrow,
  Future,
  Stream,
  ErrorContext,
  Map,
  FixedList,
};

// The name a kind goes by in the type check's messages ("owned resource", "list<_, N>", ...).
std::string_view kind_name(WitKind kind);

struct TypeDesc;

struct FieldDesc {
  std::string_view name;
  const TypeDesc* type;
};

// What the host expects of one type. Lists and options have one item; tuples one per element;
// results two (ok, err), either null when absent.
struct TypeDesc {
  WitKind kind;
  std::string_view name;
  std::span<const FieldDesc> fields;
  std::span<const std::string_view> cases;
  std::span<const TypeDesc* const> items;
};

struct ParamDesc {
  std::string_view name;
  const TypeDesc* type;
};

// One function of the world; `result` is null for a function without a result.
struct FuncDesc {
  std::string_view name;
  std::span<const ParamDesc> params;
  const TypeDesc* result;
};

extern const std::string_view kPackage;
extern const std::string_view kCommonTypesInstance;
extern const std::string_view kHostApiInstance;
extern const std::string_view kExtensionApiInstance;
extern const std::span<const FuncDesc, kHostFunctionCount> kHostFunctions;
extern const std::span<const FuncDesc, kExportFunctionCount> kExportFunctions;

// The value of a `result<T, string>` (T = void for `result<_, string>`): the value or the
// extension's (or host's) own error text.
template <class T>
using WitResult = tl::expected<T, std::string>;

// A record field for the conversion: its WIT name and its member.
template <class Record, class Member>
struct WitField {
  std::string_view name;
  Member Record::*member;
};

// Specialised by the generated code for every record (`fields`: a tuple of WitField) and every
// enum (`cases`: the case names in order).
template <class T>
struct WitRecord;
template <class T>
struct WitEnum;

// The descriptor of a named record or enum.
template <class T>
const TypeDesc& type_desc();

}  // namespace orbin::wasm
