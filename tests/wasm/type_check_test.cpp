// The type check over hand-built declarations: one row per message form.
#include "wasm/type_check.hpp"

#include <gtest/gtest.h>

#include "wasm/world_types.hpp"

namespace orbin::wasm {
namespace {

// Hand-built DeclaredType and DeclaredFunc values are run through check_type and check_func, and
// the exact text of the returned error is compared with the expected one. Small builders nest to
// form the declared side, while the expected side comes from type_desc and from the host and
// export function tables, looked up by name. Both table-driven tests keep one row per case, with
// nullopt as the error of a declaration that matches. A last test pins chosen positions, sizes and
// enum values in the tables themselves.
DeclaredType prim(WitKind kind) { return DeclaredType{kind, {}, {}, {}}; }
// Items hold the type's arguments in order: one for a list or option, and one per element for a
// tuple, so a one-item Tuple is a 1-tuple.
DeclaredType of(WitKind kind, std::vector<DeclaredType> items) { return DeclaredType{kind, {}, {}, std::move(items)}; }
// Field order is kept as written and matters, since the checker pairs fields by position.
DeclaredType record(std::vector<DeclaredField> fields) {
  return DeclaredType{WitKind::Record, std::move(fields), {}, {}};
}
DeclaredType enumeration(std::vector<std::string> cases) {
  return DeclaredType{WitKind::Enum, {}, std::move(cases), {}};
}
// The items vector holds ok before err but leaves out an absent side, so with a single item only
// has_ok and has_err tell which side it is. For example, no ok and a string err gives one item,
// has_ok false and has_err true.
DeclaredType result(std::optional<DeclaredType> ok, std::optional<DeclaredType> err) {
  DeclaredType r{WitKind::Result, {}, {}, {}};
  // The single = is intended: each condition stores the flag and tests it, so flag and item cannot
  // disagree.
  if ((r.has_ok = ok.has_value())) r.items.push_back(*ok);
  if ((r.has_err = err.has_value())) r.items.push_back(*err);
  return r;
}
DeclaredType position() { return record({{"line", prim(WitKind::U32)}, {"character", prim(WitKind::U32)}}); }

// Returns a reference into the table, which the rows keep as a reference too. An unknown name
// throws, so a misspelt row fails the test instead of checking against some other function.
const FuncDesc& host(std::string_view name) {
  for (const auto& f : kHostFunctions)
    if (f.name == name) return f;
  throw std::out_of_range(std::string(name));
}
const FuncDesc& exported(std::string_view name) {
  for (const auto& f : kExportFunctions)
    if (f.name == name) return f;
  throw std::out_of_range(std::string(name));
}

TEST(WitTypeCheck, TypesReportTheFirstMismatch) {
  struct Case {
    const TypeDesc& expected;
    DeclaredType declared;
    std::optional<std::string> error;
  };
  // One error is reported even when more could apply: the enum with the extra note case fails on
  // its count, though its first four names are right. The swapped Range record has two fields of
  // the same type, so only the name at position 0, end against start, gives it away. Lists and
  // tuples add no prefix of their own, so a fault inside metadata's list is reported directly
  // under the field name.
  const Case cases[] = {
      {type_desc<Position>(), position(), std::nullopt},
      {type_desc<Position>(), prim(WitKind::U32), "expected `record` found `u32`"},
      {type_desc<Position>(), record({{"line", prim(WitKind::U32)}}), "expected record of 2 fields, found 1 fields"},
      {type_desc<Position>(), record({{"line", prim(WitKind::U32)}, {"character", prim(WitKind::S32)}}),
       "type mismatch for field character: expected `u32` found `s32`"},
      {type_desc<Position>(), record({{"line", prim(WitKind::U64)}, {"character", prim(WitKind::U32)}}),
       "type mismatch for field line: expected `u32` found `u64`"},
      {type_desc<Range>(), record({{"end", position()}, {"start", position()}}),
       "expected record field named start, found end"},
      {type_desc<DiagnosticSeverity>(), enumeration({"error", "warning", "information", "hint", "note"}),
       "expected enum of 4 names, found 5 names"},
      {type_desc<DiagnosticSeverity>(), enumeration({"error", "warn", "information", "hint"}),
       "expected enum case named warning, found warn"},
      {type_desc<DiagnosticSeverity>(), prim(WitKind::U8), "expected `enum` found `u8`"},
      {type_desc<Hover>(),
       record({{"contents", of(WitKind::List, {prim(WitKind::String)})},
               {"range", record({{"start", position()}, {"end", position()}})}}),
       "type mismatch for field range: expected `option` found `record`"},
      {type_desc<Hover>(),
       record({{"contents", prim(WitKind::String)}, {"range", of(WitKind::Option, {prim(WitKind::Bool)})}}),
       "type mismatch for field contents: expected `list` found `string`"},
      {type_desc<WindowFocusState>(), record({{"focused", prim(WitKind::U8)}}),
       "type mismatch for field focused: expected `bool` found `u8`"},
      {type_desc<NotebookCell>(),
       record({{"index", prim(WitKind::U32)},
               {"kind", enumeration({"markup", "code"})},
               {"language-id", prim(WitKind::String)},
               {"value", prim(WitKind::String)},
               {"metadata", of(WitKind::List, {of(WitKind::Tuple, {prim(WitKind::String)})})}}),
       "type mismatch for field metadata: expected 2-tuple, found 1-tuple"},
      {type_desc<NotebookCell>(),
       record({{"index", prim(WitKind::U32)},
               {"kind", enumeration({"markup", "code"})},
               {"language-id", prim(WitKind::String)},
               {"value", prim(WitKind::String)},
               {"metadata", of(WitKind::List, {prim(WitKind::Own)})}}),
       "type mismatch for field metadata: expected `tuple` found `owned resource`"},
  };
  // EXPECT_EQ lets the remaining rows run after a failure, and the printed type name narrows down
  // which row failed.
  for (const auto& c : cases) EXPECT_EQ(check_type(c.expected, c.declared), c.error) << c.expected.name;
}

TEST(WitTypeCheck, FunctionsCheckAsyncThenParametersThenResults) {
  // Fixes the err side to string, so these rows differ only in ok.
  auto string_result = [](std::optional<DeclaredType> ok) { return result(std::move(ok), prim(WitKind::String)); };
  struct Case {
    const FuncDesc& expected;
    DeclaredFunc declared;
    std::optional<std::string> error;
  };
  // Parameters are compared as a tuple, and so is the presence of a result: no result counts as a
  // 0-tuple and one result as a 1-tuple. For activate the expected ok is an empty tuple, which a
  // declared result without ok satisfies, whereas read-file expects a string there and answers the
  // same declaration with "expected no `ok` type".
  const Case cases[] = {
      {host("log-info"), {false, {prim(WitKind::String)}, std::nullopt}, std::nullopt},
      {host("log-info"), {true, {prim(WitKind::String)}, std::nullopt}, "type mismatch with async"},
      {host("log-info"),
       {false, {prim(WitKind::U32)}, std::nullopt},
       "type mismatch with parameters: expected `string` found `u32`"},
      {host("log-info"), {false, {}, std::nullopt}, "type mismatch with parameters: expected 1-tuple, found 0-tuple"},
      {host("log-info"),
       {false, {prim(WitKind::String)}, prim(WitKind::U32)},
       "type mismatch with results: expected 0-tuple, found 1-tuple"},
      {host("read-file"),
       {false, {prim(WitKind::String)}, string_result(of(WitKind::List, {prim(WitKind::U8)}))},
       "type mismatch with results: expected `string` found `list`"},
      {host("read-file"),
       {false, {prim(WitKind::String)}, string_result(std::nullopt)},
       "type mismatch with results: expected no `ok` type"},
      {host("read-file"),
       {false, {prim(WitKind::String)}, result(prim(WitKind::String), std::nullopt)},
       "type mismatch with results: expected no `err` type"},
      {exported("activate"),
       {false, {}, string_result(prim(WitKind::String))},
       "type mismatch with results: expected `tuple` found `string`"},
      {exported("activate"),
       {false, {}, string_result(of(WitKind::Tuple, {prim(WitKind::U32)}))},
       "type mismatch with results: expected 0-tuple, found 1-tuple"},
      {exported("activate"), {false, {}, string_result(std::nullopt)}, std::nullopt},
      {exported("get-version"),
       {false, {}, prim(WitKind::U32)},
       "type mismatch with results: expected `string` found `u32`"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_func(c.expected, c.declared), c.error) << c.expected.name;
}

TEST(WitTypeCheck, TablesFollowTheWorld) {
  EXPECT_EQ(kHostFunctions.front().name, "log-info");
  // An index inside the table catches shifts that the first and last names would not show: an
  // entry inserted earlier would move execute-command to 82.
  EXPECT_EQ(kHostFunctions[81].name, "execute-command");
  EXPECT_EQ(kHostFunctions.back().name, "telemetry-send-event");
  EXPECT_EQ(kExportFunctions.front().name, "activate");
  EXPECT_EQ(kExportFunctions.back().name, "on-webview-visibility-changed");
  EXPECT_EQ(type_desc<DecorationRenderOptions>().fields.size(), 20u);
  EXPECT_EQ(type_desc<DecorationRenderOptions>().fields[18].name, "before");
  EXPECT_EQ(type_desc<ScmResourceStatus>().cases[11], "conflicting");
  // The casts pin the numeric values, so reordering the enumerators fails here even though code
  // using their names still compiles.
  EXPECT_EQ(static_cast<int>(TaskKind::Custom), 2);
  EXPECT_EQ(static_cast<int>(ProgressLocation::SourceControl), 0);
  EXPECT_EQ(static_cast<int>(NotebookCellKind::Code), 1);
}

}  // namespace
}  // namespace orbin::wasm
