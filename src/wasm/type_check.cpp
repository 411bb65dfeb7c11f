/*
 * Compares the types an extension declares with the host's descriptors by walking both trees
 * together. Kinds are compared first at every level, and only equal kinds are opened up to compare
 * their fields, cases or items. The walk stops at the first difference and returns its text, which
 * the callers on the way out may prefix with where it was found; an empty optional means a match.
 * Function checks use the same walk for each parameter and for the result.
 */
#include "wasm/type_check.hpp"

#include <fmt/format.h>

namespace orbin::wasm {

std::string_view kind_name(WitKind kind) {
  switch (kind) {
    case WitKind::Bool:
      return "bool";
    case WitKind::S8:
      return "s8";
    case WitKind::U8:
      return "u8";
    case WitKind::S16:
      return "s16";
    case WitKind::U16:
      return "u16";
    case WitKind::S32:
      return "s32";
    case WitKind::U32:
      return "u32";
    case WitKind::S64:
      return "s64";
    case WitKind::U64:
      return "u64";
    case WitKind::F32:
      return "f32";
    case WitKind::F64:
      return "f64";
    case WitKind::Char:
      return "char";
    case WitKind::String:
      return "string";
    case WitKind::List:
      return "list";
    case WitKind::Record:
      return "record";
    case WitKind::Tuple:
      return "tuple";
    case WitKind::Variant:
      return "variant";
    case WitKind::Enum:
      return "enum";
    case WitKind::Option:
      return "option";
    case WitKind::Result:
      return "result";
    case WitKind::Flags:
      return "flags";
    case WitKind::Own:
      return "owned resource";
    case WitKind::Borrow:
      return "borrowed resource";
    case WitKind::Future:
      return "future";
    case WitKind::Stream:
      return "stream";
    case WitKind::ErrorContext:
      return "error-context";
    case WitKind::Map:
      return "map";
    case WitKind::FixedList:
      return "list<_, N>";
  }
  return "unknown";
}

namespace {

std::optional<std::string> mismatch(const TypeDesc& expected, const DeclaredType& declared) {
  return fmt::format("expected `{}` found `{}`", kind_name(expected.kind), kind_name(declared.kind));
}

// The unit type `()` of a `result<_, string>`: wasmtime checks an ok type that is present
// against the empty tuple.
std::optional<std::string> check_unit(const DeclaredType& declared) {
  // A declared payload where the host has none is accepted only as the empty tuple:
  // `result<tuple<>, string>` passes for `result<_, string>`, while a `u32` payload gives
  // "expected `tuple` found `u32`".
  if (declared.kind != WitKind::Tuple) return fmt::format("expected `tuple` found `{}`", kind_name(declared.kind));
  if (!declared.items.empty()) return fmt::format("expected 0-tuple, found {}-tuple", declared.items.size());
  return std::nullopt;
}

// The expected side always has two item slots, null where there is no payload, but the declared
// side packs only the payloads it has. So `next` moves only when an ok payload is present: in
// `result<_, string>` the string is declared item 0, in `result<u32, string>` it is item 1. A
// payload that neither side has passes.
std::optional<std::string> check_result(const TypeDesc& expected, const DeclaredType& declared) {
  const TypeDesc* ok = expected.items[0];
  const TypeDesc* err = expected.items[1];
  std::size_t next = 0;
  if (declared.has_ok) {
    const DeclaredType& declared_ok = declared.items[next++];
    if (auto e = ok ? check_type(*ok, declared_ok) : check_unit(declared_ok)) return e;
  } else if (ok) {
    return std::string("expected no `ok` type");
  }
  if (declared.has_err) {
    const DeclaredType& declared_err = declared.items[next];
    if (auto e = err ? check_type(*err, declared_err) : check_unit(declared_err)) return e;
  } else if (err) {
    return std::string("expected no `err` type");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_type(const TypeDesc& expected, const DeclaredType& declared) {
  if (expected.kind != declared.kind) return mismatch(expected, declared);
  switch (expected.kind) {
    case WitKind::Record: {
      if (expected.fields.size() != declared.fields.size())
        return fmt::format("expected record of {} fields, found {} fields", expected.fields.size(),
                           declared.fields.size());
      // Fields are matched by position, so the same fields in another order do not pass.
      for (std::size_t i = 0; i < expected.fields.size(); ++i) {
        const auto& field = expected.fields[i];
        // The type is compared before the name, so a field wrong in both is reported by its type,
        // under the expected name. Nested records stack their prefixes: "type mismatch for field
        // a: type mismatch for field b: ...".
        if (auto e = check_type(*field.type, declared.fields[i].type))
          return fmt::format("type mismatch for field {}: {}", field.name, *e);
        if (field.name != declared.fields[i].name)
          return fmt::format("expected record field named {}, found {}", field.name, declared.fields[i].name);
      }
      return std::nullopt;
    }
    case WitKind::Enum: {
      if (expected.cases.size() != declared.cases.size())
        return fmt::format("expected enum of {} names, found {} names", expected.cases.size(), declared.cases.size());
      // The order of the cases counts too: the same names rearranged are a mismatch.
      for (std::size_t i = 0; i < expected.cases.size(); ++i)
        if (expected.cases[i] != declared.cases[i])
          return fmt::format("expected enum case named {}, found {}", expected.cases[i], declared.cases[i]);
      return std::nullopt;
    }
    case WitKind::List:
    case WitKind::Option:
      // The element's message is passed on without a prefix. `at` throws for a declared list or
      // option that has no item, instead of reading past the end.
      return check_type(*expected.items[0], declared.items.at(0));
    case WitKind::Tuple: {
      if (expected.items.size() != declared.items.size())
        return fmt::format("expected {}-tuple, found {}-tuple", expected.items.size(), declared.items.size());
      for (std::size_t i = 0; i < expected.items.size(); ++i)
        if (auto e = check_type(*expected.items[i], declared.items[i])) return e;
      return std::nullopt;
    }
    case WitKind::Result:
      return check_result(expected, declared);
    default:
      // The world's other kinds are primitives: the same kind is the same type.
      return std::nullopt;
  }
}

// Parameters are compared by position and type only, since a declared function carries no
// parameter names.
std::optional<std::string> check_func(const FuncDesc& expected, const DeclaredFunc& declared) {
  if (declared.is_async) return std::string("type mismatch with async");
  if (expected.params.size() != declared.params.size())
    return fmt::format("type mismatch with parameters: expected {}-tuple, found {}-tuple", expected.params.size(),
                       declared.params.size());
  for (std::size_t i = 0; i < expected.params.size(); ++i)
    if (auto e = check_type(*expected.params[i].type, declared.params[i]))
      return fmt::format("type mismatch with parameters: {}", *e);
  // A missing result counts as a 0-tuple and a present one as a 1-tuple, so a result declared
  // where none is expected reads "expected 0-tuple, found 1-tuple".
  std::size_t expected_results = expected.result ? 1 : 0;
  std::size_t declared_results = declared.result ? 1 : 0;
  if (expected_results != declared_results)
    return fmt::format("type mismatch with results: expected {}-tuple, found {}-tuple", expected_results,
                       declared_results);
  // The counts are equal here, so an expected result means the declared one is present and may be
  // dereferenced.
  if (expected.result)
    if (auto e = check_type(*expected.result, *declared.result))
      return fmt::format("type mismatch with results: {}", *e);
  return std::nullopt;
}

}  // namespace orbin::wasm
