// The provider commands through the real dispatcher, with real components in wasmtime: the
// answers of every shape compared as text (so the order of the keys counts), the argument
// reads, the first-hit and merging rules over several extensions in table order, and what a
// failed extension leaves behind in the answer and the log.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/invoke.hpp"
#include "support/log_capture.hpp"
#include "support/wasm_commands.hpp"

namespace orbin {
namespace {

using testing::Answer;
using testing::LogCapture;
using Extensions = std::vector<std::pair<std::string, std::string>>;

// A range object as the answers write it.
std::string span(int l1, int c1, int l2, int c2) {
  return R"~({"end":{"character":)~" + std::to_string(c2) + R"~(,"line":)~" + std::to_string(l2) +
         R"~(},"start":{"character":)~" + std::to_string(c1) + R"~(,"line":)~" + std::to_string(l1) + "}}";
}

// The arguments that commands on a whole document take. The constants further down are built from
// it when the program starts, and within one file that happens from top to bottom, so it has to
// stay above them.
const Json kDocument{{"uri", "file:///w/main.toy"}, {"languageId", "toy"}, {"version", 7}};

// Takes args by value, so the shared constants are copied and never changed. A key that is in both
// gets the value from more. Both have to be objects: with(kDocument, {{"line", 2}, {"character",
// 3}}) gives the three document keys plus these two.
Json with(Json args, const Json& more) {
  for (const auto& [key, value] : more.items()) args[key] = value;
  return args;
}

// The position comes back in expected answers: the `provider` fixture answers hover and definition
// with span(2, 3, 2, 4), this position and one character on. Changing the numbers here means
// changing those spans too.
const Json kAtPosition = with(kDocument, {{"line", 2}, {"character", 3}});
// All four bounds are separate top-level arguments, not a nested range object like the ones the
// answers hold.
const Json kOverRange = with(kDocument, {{"startLine", 1}, {"startCharacter", 0}, {"endLine", 2}, {"endCharacter", 5}});

// The record for the commands that name one extension. It carries a position for every command,
// because the record is refused without one even where the command has no use for it.
Json params(const std::string& id) { return with(kAtPosition, {{"extensionId", id}}); }

// What the `shapes` extension answers, as every command writes it.
const std::string kItems =
    R"~([{"detail":null,"documentation":null,"filterText":null,"insertText":"abc","kind":null,"label":"abc","sortText":null},)~"
    R"~({"detail":"d","documentation":"doc","filterText":"f","insertText":"ins","kind":3,"label":"full","sortText":"b"}])~";
// The same two items as they come out of the merged completion, where only sortText differs. The
// sort text "b" becomes "0b", and the item without one gets "0abc", a 0 before the text that is
// both its label and its insert text. The prefix stays 0 when `shapes` is the third extension
// asked.
const std::string kMergedItems =
    R"~([{"detail":null,"documentation":null,"filterText":null,"insertText":"abc","kind":null,"label":"abc","sortText":"0abc"},)~"
    R"~({"detail":"d","documentation":"doc","filterText":"f","insertText":"ins","kind":3,"label":"full","sortText":"0b"}])~";
// The second, empty string stays in the answer, and a missing range is written as null rather than
// left out.
const std::string kHover = R"~({"contents":["shown",""],"range":null})~";
// Has to stay an array that starts with its bracket: the merging tests drop the first character
// with substr(1) to append the elements to another extension's. kSymbols, kImplementations and
// kMergedItems are cut the same way.
const std::string kDefinition = R"~([{"range":)~" + span(3, 4, 3, 9) + R"~(,"uri":"file:///def.toy"}])~";
// Each symbol has two ranges, the full one and the one of its name. For `main` these are 0:0 to
// 9:1 and 0:4 to 0:8, so an answer that mixed them up would not match.
const std::string kSymbols = R"~([{"detail":null,"kind":12,"name":"main","range":)~" + span(0, 0, 9, 1) +
                             R"~(,"selectionRange":)~" + span(0, 4, 0, 8) +
                             R"~(},{"detail":"()","kind":6,"name":"helper","range":)~" + span(10, 0, 12, 1) +
                             R"~(,"selectionRange":)~" + span(10, 4, 10, 10) + "}]";
// A bare object without brackets, so that it can be placed inside the edit list, the rename answer
// and the range formatting answer alike.
const std::string kEdit = R"~({"newText":"x","range":)~" + span(3, 4, 3, 9) + "}";
const std::string kEdits = R"~([{"newText":"  ","range":)~" + span(0, 0, 0, 0) + "}," + kEdit + "]";
const std::string kImplementations = R"~([{"range":)~" + span(4, 0, 4, 2) +
                                     R"~(,"uri":"file:///impl.toy"},{"range":)~" + span(5, 0, 5, 2) +
                                     R"~(,"uri":"file:///impl2.toy"}])~";

// Nearly all expected ranges in this file come from span, so it is held once against text written
// by hand. The two characters differ, 4 and 9, so a swap of start and end would show.
TEST(ProviderShapes, TheSpanHelperWritesTheRangeOfTheExample) {
  EXPECT_EQ(span(3, 4, 3, 9), R"~({"end":{"character":9,"line":3},"start":{"character":4,"line":3}})~");
}

using ProviderCommands = testing::WasmCommandsTest;

// The commands that ask one extension by id pass its answer through without judging it. The empty
// hover of `quiet` is returned as it is, while the `_all` command skips it. An extension with
// nothing to say gives null for completion and hover, but an empty array for the commands that
// answer lists.
TEST_F(ProviderCommands, OneNamedExtensionAnswersInEveryShape) {
  ASSERT_TRUE(load("s", "shapes").ok);
  ASSERT_TRUE(load("n", "null").ok);
  ASSERT_TRUE(load("q", "quiet").ok);
  ASSERT_TRUE(load("p", "provider").ok);
  struct Case {
    const char* command;
    const char* id;
    // The expected text is an owned string because most rows are put together from pieces, and a
    // pointer into such a temporary would dangle after the row is built.
    std::string expected;
  };
  // The `provider` fixture echoes the uri and language id it was given, so this row also shows
  // that the record's fields arrive in the right places.
  const std::string provider_hover = R"~({"contents":["file:///w/main.toy","toy"],"range":)~" + span(2, 3, 2, 4) + "}";
  const Case cases[] = {
      {"wasm_provide_completion", "s", R"~({"items":)~" + kItems + R"~(,"isIncomplete":false})~"},
      {"wasm_provide_completion", "q", R"~({"items":[],"isIncomplete":true})~"},
      {"wasm_provide_completion", "n", "null"},
      {"wasm_provide_hover", "s", kHover},
      {"wasm_provide_hover", "p", provider_hover},
      {"wasm_provide_hover", "q", R"~({"contents":[],"range":null})~"},
      {"wasm_provide_hover", "n", "null"},
      {"wasm_provide_definition", "s", kDefinition},
      {"wasm_provide_definition", "n", "[]"},
      {"wasm_provide_references", "s",
       R"~([{"range":)~" + span(0, 0, 0, 1) + R"~(,"uri":"file:///a.toy"},{"range":)~" + span(1, 2, 1, 3) +
           R"~(,"uri":"file:///b.toy"}])~"},
      {"wasm_provide_references", "n", "[]"},
      {"wasm_provide_document_symbols", "s", kSymbols},
      {"wasm_provide_document_symbols", "n", "[]"},
      {"wasm_provide_formatting", "s", kEdits},
      {"wasm_provide_formatting", "p", R"~([{"newText":"  ","range":)~" + span(0, 0, 0, 0) + "}]"},
      {"wasm_provide_formatting", "n", "[]"},
  };
  for (const auto& c : cases) {
    // The formatting options go along with every command so that one call fits all rows. The
    // commands that do not need them still have to answer normally.
    Answer answer = harness.call(c.command, {{"params", params(c.id)}, {"tabSize", 2}, {"insertSpaces", true}});
    EXPECT_TRUE(answer.ok) << c.command << " " << c.id << ": " << answer.text;
    EXPECT_EQ(answer.text, c.expected) << c.command << " " << c.id;
  }
}

TEST_F(ProviderCommands, OneNamedExtensionThatFailsOrIsMissingAnswersAnError) {
  ASSERT_TRUE(load("t", "trap-all").ok);
  ASSERT_TRUE(load("s", "shapes").ok);
  // Created after the loads, so that only what the provider calls log is looked at.
  LogCapture logs;
  // The order matters for the check after the loop: formatting is the first command to reach the
  // trapping extension, and it is asked once more at the end, when the instance is already
  // unusable.
  const std::vector<std::pair<const char*, const char*>> commands = {
      {"wasm_provide_formatting", "formatting call failed: "},
      {"wasm_provide_completion", "completion call failed: "},
      {"wasm_provide_hover", "hover call failed: "},
      {"wasm_provide_definition", "definition call failed: "},
      {"wasm_provide_references", "references call failed: "},
      {"wasm_provide_document_symbols", "document symbols call failed: "},
  };
  const Json format{{"tabSize", 4}, {"insertSpaces", false}};
  for (const auto& [command, prefix] : commands) {
    std::string error = harness.err(command, with(format, {{"params", params("t")}}));
    // The reason after the prefix is not fixed here, since it differs between the first trap and
    // the later calls. The size check still demands that there is one: a message that ended with
    // "call failed: " would not pass.
    EXPECT_TRUE(error.starts_with(prefix) && error.size() > std::string(prefix).size()) << error;
    // An unknown id is reported before any call is made, so the text is the same for every command
    // and has no "call failed" prefix.
    EXPECT_EQ(harness.err(command, with(format, {{"params", params("nope")}})), "extension not loaded: nope");
  }
  // The first call trapped; every later one found the instance unusable, and still it is loaded
  // and asked again; the other extension is unaffected. Nothing is logged.
  std::string first = harness.err("wasm_provide_formatting", with(format, {{"params", params("t")}}));
  EXPECT_NE(first.find("cannot enter component instance"), std::string::npos) << first;
  // Loaded as t, then s, but listed as s, t: the table is ordered by id and not by the time of
  // loading. The fan-out tests below rely on this when they name their extensions a, b, c.
  EXPECT_EQ(harness.ok("wasm_list_extensions"), Json::parse(R"~(["s","t"])~"));
  EXPECT_EQ(harness.call("wasm_provide_hover", {{"params", params("s")}}).text, kHover);
  // Only warnings fail the test here; a line at another level is let through.
  for (const auto& line : logs.lines()) EXPECT_NE(line.level, log::Level::Warn) << line.text;
}

// The record is read from an object or an array of six, strictly, before any extension is
// asked; the probe answers the document and position that reached it.
TEST_F(ProviderCommands, TheProviderRecordIsReadStrictly) {
  ASSERT_TRUE(load("p", "probe").ok);
  struct Case {
    const char* command;
    std::string args;
    std::string expected;  // the answer's text, or "ERR " and the error
  };
  // The version is 4294967295, the largest u32, so the row also shows that the full range reaches
  // the extension unchanged. The last string is the line and the character, "1:2".
  const std::string reached = R"~({"contents":["file:///x","toy","v4294967295","1:2"],"range":null})~";
  const std::string hover = "invalid args `params` for command `wasm_provide_hover`: ";
  // In the array form the order is extension id, uri, language id, version, line, character. The
  // two forms treat surplus differently: an unknown key in an object is ignored, but a seventh
  // array element is an error. Numbers must be written as integers, so 3.0 is refused although it
  // is whole, and 4294967296 is refused as one past the largest u32.
  const Case cases[] = {
      {"wasm_provide_hover",
       R"~({"params":{"extensionId":"p","uri":"file:///x","languageId":"toy","version":4294967295,"line":1,"character":2}})~",
       reached},
      {"wasm_provide_hover", R"~({"params":["p","file:///x","toy",4294967295,1,2]})~", reached},
      {"wasm_provide_hover",
       R"~({"params":{"seventh":[],"extensionId":"p","uri":"file:///x","languageId":"toy","version":4294967295,"line":1,"character":2}})~",
       reached},
      {"wasm_provide_hover", R"~({"params":["p","file:///x","toy",4294967295,1]})~",
       "ERR " + hover + "invalid length 5, expected struct WasmProviderParams with 6 elements"},
      {"wasm_provide_hover", R"~({"params":["p","file:///x","toy",1,1,2,3]})~",
       "ERR " + hover + "invalid length 7, expected fewer elements in array"},
      {"wasm_provide_hover", R"~({"params":["p","file:///x","toy",4294967296,1,2]})~",
       "ERR " + hover + "invalid value: integer `4294967296`, expected u32"},
      {"wasm_provide_hover", R"~({"params":["p","file:///x","toy",-1,1,2]})~",
       "ERR " + hover + "invalid value: integer `-1`, expected u32"},
      {"wasm_provide_hover", R"~({"params":["p","file:///x","toy",1.5,1,2]})~",
       "ERR " + hover + "invalid type: floating point `1.5`, expected u32"},
      {"wasm_provide_hover", R"~({"params":["p","file:///x","toy",3.0,1,2]})~",
       "ERR " + hover + "invalid type: floating point `3.0`, expected u32"},
      {"wasm_provide_hover", R"~({"params":[5,"file:///x","toy",1,1,2]})~",
       "ERR " + hover + "invalid type: integer `5`, expected a string"},
      {"wasm_provide_hover", R"~({"params":"p"})~",
       "ERR " + hover + R"~(invalid type: string "p", expected struct WasmProviderParams)~"},
      {"wasm_provide_hover", R"~({})~", "ERR " + hover + "command wasm_provide_hover missing required key params"},
      // Document symbols does not use the position, and still needs it.
      {"wasm_provide_document_symbols",
       R"~({"params":{"extensionId":"p","uri":"file:///x","languageId":"toy","version":1,"line":1}})~",
       "ERR invalid args `params` for command `wasm_provide_document_symbols`: missing field `character`"},
      // Formatting reads params, tabSize, insertSpaces in that order; the first bad one is named.
      {"wasm_provide_formatting", R"~({"params":["p","u","toy",1,1],"tabSize":-1})~",
       "ERR invalid args `params` for command `wasm_provide_formatting`: invalid length 5, expected struct "
       "WasmProviderParams with 6 elements"},
      {"wasm_provide_formatting", R"~({"params":["p","u","toy",1,1,1],"tabSize":-1,"insertSpaces":1})~",
       "ERR invalid args `tabSize` for command `wasm_provide_formatting`: invalid value: integer `-1`, expected u32"},
      {"wasm_provide_formatting", R"~({"params":["p","u","toy",1,1,1],"tabSize":2})~",
       "ERR invalid args `insertSpaces` for command `wasm_provide_formatting`: command wasm_provide_formatting "
       "missing required key insertSpaces"},
      {"wasm_provide_formatting", R"~({"params":["p","u","toy",1,1,1],"tabSize":2,"insertSpaces":true})~", "[]"},
  };
  for (const auto& c : cases) {
    // The arguments go in as raw text, so that the difference between 3 and 3.0 and the exact
    // large integers are those written in the row.
    Answer answer = harness.call_text(c.command, c.args);
    // Folding the ok flag into the text lets one comparison check both: an error where an answer
    // is expected starts with "ERR " and cannot match.
    EXPECT_EQ(answer.ok ? answer.text : "ERR " + answer.text, c.expected) << c.args;
  }
}

// One row: the extensions loaded (by id, so in this order), a command and its arguments, the
// answer's text and the warnings logged, each its start.
struct FanOutCase {
  Extensions extensions;
  const char* command;
  Json args;
  std::string expected;
  // A row that leaves this out claims that no warning is logged, which check() enforces by
  // comparing the counts.
  std::vector<std::string> warnings = {};
};

class FanOut : public testing::WasmCommandsTest {
 protected:
  // Runs one row from a clean start. load_only has to drop what the row before loaded, since rows
  // with no extensions follow others in the same table and expect an empty answer. The answer is
  // compared whole, the warnings only by their start, because the rest of a trap's message is not
  // fixed.
  void check(const FanOutCase& c) {
    load_only(c.extensions);
    // Comes after loading, so that lines logged while the extensions load are not counted as
    // warnings of the command.
    LogCapture logs;
    Answer answer = harness.call(c.command, c.args);
    std::string name = std::string(c.command) + " over " + describe(c.extensions);
    EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
    EXPECT_EQ(answer.text, c.expected) << name;
    std::vector<std::string> warned;
    for (const auto& line : logs.lines())
      if (line.level == log::Level::Warn) {
        warned.push_back(line.text);
        EXPECT_EQ(line.target, log::kExtensionWasm);
      }
    // Has to stop the row on a mismatch, because the loop below uses the index of one list in the
    // other. The order of the warnings counts too, and it is the order in which the extensions are
    // asked.
    ASSERT_EQ(warned.size(), c.warnings.size()) << name;
    for (std::size_t i = 0; i < warned.size(); ++i)
      EXPECT_TRUE(warned[i].starts_with(c.warnings[i])) << name << ": " << warned[i];
  }
  // Names the row in failure messages, for example "a=quiet b=shapes ", since a table of rows has
  // no test name of its own for each.
  static std::string describe(const Extensions& extensions) {
    std::string out;
    for (const auto& [id, fixture] : extensions) out += id + "=" + fixture + " ";
    return out.empty() ? "nothing" : out;
  }
};

// The fan-out commands take their arguments flat, next to each other, and not in a `params`
// record, since there is no extension id to name.
const Json kFormat = with(kDocument, {{"tabSize", 2}, {"insertSpaces", true}});
const Json kRangeFormat = with(kOverRange, {{"tabSize", 2}, {"insertSpaces", true}});
const Json kRename = with(kAtPosition, {{"newName", "renamed"}});
// A rename answer nests two lists that are both called edits: the outer one has an entry for each
// document, the inner one holds the text edits for that uri.
const std::string kRenameEdit = R"~({"edits":[{"edits":[)~" + kEdit + R"~(],"uri":"file:///r.toy"}]})~";
const std::string kSignatureHelp =
    R"~({"activeParameter":1,"activeSignature":0,"signatures":[{"documentation":null,"label":"f(a, b)",)~"
    R"~("parameters":[{"label":"a"},{"label":"b"}]}]})~";

// Each row puts an extension whose answer should be passed over before one whose answer should
// win. In the first hover row `trap-all` stands last and no warning is expected, which proves that
// the search ended at `shapes` and did not ask the third.
TEST_F(FanOut, TheFirstAnswerThatCountsIsTheAnswer) {
  const Extensions none;
  // With every extension failing, the command still answers ok with its empty value, null or an
  // empty array, and the failures show at most in the log.
  const Extensions traps{{"a", "trap-all"}, {"b", "trap-all"}};
  const FanOutCase cases[] = {
      {none, "wasm_provide_hover_all", kAtPosition, "null"},
      {none, "wasm_provide_rename_all", kRename, "null"},
      {none, "wasm_provide_signature_help_all", kAtPosition, "null"},
      {none, "wasm_provide_semantic_tokens_all", kDocument, "null"},
      {none, "wasm_provide_formatting_all", kFormat, "[]"},
      {none, "wasm_provide_range_formatting_all", kRangeFormat, "[]"},
      // A hover without contents does not count; one without a range does, and ends the search.
      {{{"a", "quiet"}, {"b", "shapes"}, {"c", "trap-all"}}, "wasm_provide_hover_all", kAtPosition, kHover},
      {{{"a", "null"}, {"b", "provider"}, {"c", "shapes"}},
       "wasm_provide_hover_all",
       kAtPosition,
       R"~({"contents":["file:///w/main.toy","toy"],"range":)~" + span(2, 3, 2, 4) + "}"},
      // A rename without edits counts.
      {{{"a", "quiet"}, {"b", "shapes"}}, "wasm_provide_rename_all", kRename, R"~({"edits":[]})~"},
      {{{"a", "null"}, {"b", "shapes"}}, "wasm_provide_rename_all", kRename, kRenameEdit},
      {{{"a", "null"}, {"b", "shapes"}}, "wasm_provide_signature_help_all", kAtPosition, kSignatureHelp},
      {{{"a", "null"}, {"b", "shapes"}},
       "wasm_provide_semantic_tokens_all",
       kDocument,
       R"~({"data":[0,0,4,1,0],"resultId":null})~"},
      // An empty edit list does not count.
      {{{"a", "quiet"}, {"b", "shapes"}, {"c", "provider"}}, "wasm_provide_formatting_all", kFormat, kEdits},
      {{{"a", "null"}, {"b", "shapes"}}, "wasm_provide_range_formatting_all", kRangeFormat, "[" + kEdit + "]"},
      // Failures: hover and formatting warn and go on, the others go on silently.
      {traps,
       "wasm_provide_hover_all",
       kAtPosition,
       "null",
       {"WASM hover error from a: ", "WASM hover error from b: "}},
      {{{"a", "trap-all"}, {"b", "shapes"}},
       "wasm_provide_hover_all",
       kAtPosition,
       kHover,
       {"WASM hover error from a: "}},
      {traps,
       "wasm_provide_formatting_all",
       kFormat,
       "[]",
       {"WASM formatting error from a: ", "WASM formatting error from b: "}},
      {traps, "wasm_provide_range_formatting_all", kRangeFormat, "[]"},
      {traps, "wasm_provide_rename_all", kRename, "null"},
      {{{"a", "trap-all"}, {"b", "shapes"}}, "wasm_provide_signature_help_all", kAtPosition, kSignatureHelp},
      {traps, "wasm_provide_semantic_tokens_all", kDocument, "null"},
  };
  for (const auto& c : cases) check(c);
}

// The probe declares no language and the document was never mirrored: it is asked all the same
// and sees the arguments as sent.
TEST_F(FanOut, EveryExtensionIsAskedWithTheArgumentsAsSent) {
  load_only({{"p", "probe"}});
  // The escaped space and the capital letters would be lost if the uri were normalised on the way,
  // and the version would not fit a signed 32-bit number.
  Json args{{"uri", "file:///Never%20Synced.TOY"},
            {"languageId", "nolang"},
            {"version", 4294967295u},
            {"line", 0},
            {"character", 9}};
  EXPECT_EQ(harness.call("wasm_provide_hover_all", args).text,
            R"~({"contents":["file:///Never%20Synced.TOY","nolang","v4294967295","0:9"],"range":null})~");
}

// Each position is a pair of line and character. The `provider` fixture answers one range for
// each, so [0,1] gives span(0, 1, 0, 2) and [4,2] gives span(4, 2, 4, 3), which ties the expected
// text to these numbers.
const Json kPositions = with(kDocument, {{"positions", Json::parse("[[0,1],[4,2]]")}});
// The command's arguments are one string that happens to hold JSON, not a nested object. It is
// handed on unparsed, and an object in its place is an error.
const Json kExecute{{"commandId", "toy.run"}, {"args", R"~({"k":1})~"}};

// With one extension loaded, merging adds nothing, so each row shows the plain shape of a
// command's answer, including how missing values are written: as null, with the key kept.
// Completion is the exception, as its sort texts are rewritten even for a single extension.
TEST_F(FanOut, EveryShapeOfTheMergingCommands) {
  const Extensions shapes{{"s", "shapes"}};
  const FanOutCase cases[] = {
      {shapes, "wasm_provide_completion_all", kAtPosition,
       R"~({"items":)~" + kMergedItems + R"~(,"isIncomplete":false})~"},
      {shapes, "wasm_provide_definition_all", kAtPosition, kDefinition},
      {shapes, "wasm_provide_declaration_all", kAtPosition,
       R"~([{"range":)~" + span(1, 0, 1, 2) + R"~(,"uri":"file:///decl.toy"}])~"},
      {shapes, "wasm_provide_type_definition_all", kAtPosition,
       R"~([{"range":)~" + span(2, 0, 2, 2) + R"~(,"uri":"file:///type.toy"}])~"},
      {shapes, "wasm_provide_implementation_all", kAtPosition, kImplementations},
      {shapes, "wasm_provide_document_highlights_all", kAtPosition,
       R"~([{"kind":2,"range":)~" + span(3, 4, 3, 9) + "}]"},
      {shapes, "wasm_provide_document_symbols_all", kDocument, kSymbols},
      {shapes, "wasm_provide_code_lenses_all", kDocument,
       R"~([{"command":{"id":null,"title":null},"range":)~" + span(0, 0, 0, 4) +
           R"~(},{"command":{"id":"toy.run","title":"Run"},"range":)~" + span(1, 0, 1, 4) + "}]"},
      {shapes, "wasm_provide_document_links_all", kDocument,
       R"~([{"range":)~" + span(0, 0, 0, 5) + R"~(,"target":null},{"range":)~" + span(1, 0, 1, 5) +
           R"~(,"target":"https://example.com/"}])~"},
      {shapes, "wasm_provide_folding_ranges_all", kDocument,
       R"~([{"endLine":9,"kind":null,"startLine":0},{"endLine":4,"kind":1,"startLine":2}])~"},
      {shapes, "wasm_provide_document_colors_all", kDocument,
       R"~([{"color":{"alpha":0.0,"blue":0.25,"green":0.5,"red":1.0},"range":)~" + span(0, 0, 0, 7) +
           R"~(},{"color":{"alpha":1.0,"blue":null,"green":null,"red":null},"range":)~" + span(1, 0, 1, 7) + "}]"},
      {shapes, "wasm_provide_selection_ranges_all", kPositions,
       R"~([{"range":)~" + span(0, 0, 0, 3) + R"~(},{"range":)~" + span(0, 0, 1, 0) + "}]"},
      {shapes, "wasm_provide_code_actions_all", kOverRange,
       R"~([{"isPreferred":true,"kind":"quickfix","title":"Fix"},{"isPreferred":false,"kind":null,"title":""}])~"},
      {shapes, "wasm_provide_inlay_hints_all", kOverRange,
       R"~([{"kind":null,"label":": toy","paddingLeft":true,"paddingRight":false,"position":{"character":7,"line":2}}])~"},
      {shapes, "wasm_provide_workspace_symbols_all", Json{{"query", "hel"}},
       R"~([{"detail":"()","kind":6,"name":"helper","range":)~" + span(10, 0, 12, 1) + R"~(,"selectionRange":)~" +
           span(10, 4, 10, 10) + "}]"},
      {shapes, "wasm_execute_command_all", kExecute, R"~([{"extensionId":"s","result":""}])~"},
  };
  for (const auto& c : cases) check(c);
}

// Between two working extensions one traps: the answer is the other two's elements, each
// extension's together and in its order; only completion, definition, document symbols and
// execute command say so in the log.
TEST_F(FanOut, MergingLeavesAFailedExtensionOut) {
  const Extensions mixed{{"a", "provider"}, {"b", "trap-all"}, {"c", "shapes"}};
  // Written without brackets, as the first elements of a longer array: the rows add "[" in front,
  // then a comma, then the constant of `shapes` without its own bracket.
  const std::string provider_definition = R"~({"range":)~" + span(2, 3, 2, 4) + R"~(,"uri":"file:///w/main.toy"})~";
  const std::string provider_implementations = R"~({"range":)~" + span(1, 0, 1, 4) +
                                               R"~(,"uri":"file:///impl/a.toy"},)~" + R"~({"range":)~" +
                                               span(2, 0, 2, 4) + R"~(,"uri":"file:///impl/b.toy"})~";
  // Equal elements from two extensions are both kept: the symbols `main` and `helper` appear
  // twice, and so does the first colour. An extension with nothing to add leaves no trace, as
  // `provider` does for type definitions. With an empty list of positions it has no range to give,
  // while `shapes` answers its two regardless.
  const FanOutCase cases[] = {
      {mixed,
       "wasm_provide_definition_all",
       kAtPosition,
       "[" + provider_definition + "," + kDefinition.substr(1),
       {"WASM definition error from b: "}},
      {mixed, "wasm_provide_implementation_all", kAtPosition,
       "[" + provider_implementations + "," + kImplementations.substr(1)},
      {mixed, "wasm_provide_type_definition_all", kAtPosition,
       R"~([{"range":)~" + span(2, 0, 2, 2) + R"~(,"uri":"file:///type.toy"}])~"},
      {mixed,
       "wasm_provide_document_symbols_all",
       kDocument,
       R"~([{"detail":null,"kind":12,"name":"main","range":)~" + span(0, 0, 9, 1) + R"~(,"selectionRange":)~" +
           span(0, 4, 0, 8) + R"~(},{"detail":"()","kind":6,"name":"helper","range":)~" + span(10, 0, 12, 1) +
           R"~(,"selectionRange":)~" + span(10, 4, 10, 10) + "}," + kSymbols.substr(1),
       {"WASM document symbols error from b: "}},
      {mixed, "wasm_provide_selection_ranges_all", kPositions,
       R"~([{"range":)~" + span(0, 1, 0, 2) + R"~(},{"range":)~" + span(4, 2, 4, 3) + R"~(},{"range":)~" +
           span(0, 0, 0, 3) + R"~(},{"range":)~" + span(0, 0, 1, 0) + "}]"},
      {mixed, "wasm_provide_selection_ranges_all", with(kDocument, {{"positions", Json::array()}}),
       R"~([{"range":)~" + span(0, 0, 0, 3) + R"~(},{"range":)~" + span(0, 0, 1, 0) + "}]"},
      {mixed, "wasm_provide_workspace_symbols_all", Json{{"query", "q"}},
       R"~([{"detail":"workspace","kind":5,"name":"q","range":)~" + span(0, 0, 0, 0) + R"~(,"selectionRange":)~" +
           span(0, 0, 0, 0) + R"~(},{"detail":"()","kind":6,"name":"helper","range":)~" + span(10, 0, 12, 1) +
           R"~(,"selectionRange":)~" + span(10, 4, 10, 10) + "}]"},
      {mixed, "wasm_provide_document_colors_all", kDocument,
       R"~([{"color":{"alpha":0.0,"blue":0.25,"green":0.5,"red":1.0},"range":)~" + span(0, 0, 0, 7) +
           R"~(},{"color":{"alpha":0.0,"blue":0.25,"green":0.5,"red":1.0},"range":)~" + span(0, 0, 0, 7) +
           R"~(},{"color":{"alpha":1.0,"blue":null,"green":null,"red":null},"range":)~" + span(1, 0, 1, 7) + "}]"},
      // Nothing at all answered: an empty array, silently.
      {{{"a", "trap-all"}, {"b", "null"}}, "wasm_provide_code_lenses_all", kDocument, "[]"},
      {{{"a", "trap-all"}}, "wasm_provide_document_highlights_all", kAtPosition, "[]"},
      {{{"a", "trap-all"}}, "wasm_provide_document_links_all", kDocument, "[]"},
      {{{"a", "trap-all"}}, "wasm_provide_folding_ranges_all", kDocument, "[]"},
      {{{"a", "trap-all"}}, "wasm_provide_code_actions_all", kOverRange, "[]"},
      {{{"a", "trap-all"}}, "wasm_provide_inlay_hints_all", kOverRange, "[]"},
      {{{"a", "trap-all"}}, "wasm_provide_declaration_all", kAtPosition, "[]"},
      {{}, "wasm_provide_definition_all", kAtPosition, "[]"},
      {{}, "wasm_execute_command_all", kExecute, "[]"},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(FanOut, CompletionGathersItemsAndTheIncompleteFlag) {
  // A complete array, bracket included. The last row below cuts off its closing bracket and the
  // opening one of kMergedItems to join the two lists.
  const std::string provider_items =
      R"~([{"detail":"toy","documentation":"docs","filterText":"f","insertText":"ins","kind":2,)~"
      R"~("label":"file:///w/main.toy","sortText":"00"},{"detail":null,"documentation":null,"filterText":null,)~"
      R"~("insertText":"bare","kind":null,"label":"bare","sortText":"0bare"}])~";
  // The answer is null unless at least one item was gathered, whatever the flags say. Once there
  // are items, one incomplete extension is enough: `quiet` adds no item of its own, yet it turns
  // the false of `shapes` into true.
  const FanOutCase cases[] = {
      {{}, "wasm_provide_completion_all", kAtPosition, "null"},
      {{{"a", "null"}}, "wasm_provide_completion_all", kAtPosition, "null"},
      // Incomplete but empty: still nothing to answer.
      {{{"a", "quiet"}, {"b", "null"}}, "wasm_provide_completion_all", kAtPosition, "null"},
      {{{"a", "quiet"}, {"b", "shapes"}},
       "wasm_provide_completion_all",
       kAtPosition,
       R"~({"items":)~" + kMergedItems + R"~(,"isIncomplete":true})~"},
      {{{"a", "provider"}, {"b", "trap-all"}, {"c", "shapes"}},
       "wasm_provide_completion_all",
       kAtPosition,
       R"~({"items":)~" + provider_items.substr(0, provider_items.size() - 1) + "," + kMergedItems.substr(1) +
           R"~(,"isIncomplete":true})~",
       {"WASM completion error from b: "}},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(FanOut, EveryExtensionRunsTheCommandAndOkAnswersAreGathered) {
  // Unlike the first-hit commands, this one does not stop at a success: d is still asked after a
  // and c answered. Each result carries its extension's id because failures leave gaps, here b and
  // d. An empty result string is a success and stays in. In the second row `probe` returns the
  // argument text as its error, so "why" shows up in the warning.
  const FanOutCase cases[] = {
      // Ok with the arguments (unparsed), an error, ok with "", a trap.
      {{{"a", "probe"}, {"b", "quiet"}, {"c", "shapes"}, {"d", "trap-all"}},
       "wasm_execute_command_all",
       kExecute,
       R"~([{"extensionId":"a","result":"{\"k\":1}"},{"extensionId":"c","result":""}])~",
       {"[wasm] execute_command error from b: no such command", "[wasm] execute_command trap from d: "}},
      {{{"a", "probe"}},
       "wasm_execute_command_all",
       Json{{"commandId", "fail"}, {"args", "why"}},
       "[]",
       {"[wasm] execute_command error from a: why"}},
  };
  for (const auto& c : cases) check(c);
}

// A trapped extension stays loaded and is asked again: its store keeps failing, cleanly.
TEST_F(FanOut, ATrappedExtensionIsAskedAgainAndKeepsFailing) {
  load_only({{"a", "trap-all"}, {"b", "shapes"}});
  for (int round = 0; round < 2; ++round) {
    // A new capture for each round, so that the count of two lines below holds for the second
    // round as well.
    LogCapture logs;
    EXPECT_EQ(harness.call("wasm_provide_hover_all", kAtPosition).text, kHover);
    EXPECT_EQ(harness.call("wasm_provide_definition_all", kAtPosition).text, kDefinition);
    auto lines = logs.texts();
    // Counts lines of every level: one for hover and one for definition, and nothing from
    // `shapes`. It also guards the two indexed reads that follow.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("WASM hover error from a: ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("WASM definition error from a: ")) << lines[1];
    // In the first round the hover call is the one that traps, so its message is the trap's own.
    // From then on the instance cannot be entered, and the second round's hover has to say so.
    if (round == 1) {
      EXPECT_NE(lines[0].find("cannot enter component instance"), std::string::npos) << lines[0];
    }
  }
  EXPECT_EQ(harness.ok("wasm_list_extensions"), Json::parse(R"~(["a","b"])~"));
}

// An extension asked would trap, and hover and completion would say so.
TEST_F(FanOut, ArgumentsAreReadStrictlyBeforeAnyExtensionIsAsked) {
  load_only({{"a", "trap-all"}});
  struct Case {
    const char* command;
    std::string args;
    std::string error;
  };
  // The inside of an object without its braces, so that each row can add its own keys. All three
  // values are valid, which leaves the added keys as the only possible cause of the error.
  const std::string document = R"~("uri":"u","languageId":"l","version":1)~";
  // A position has to be an array of exactly two integers: a shorter or longer one is refused, and
  // so is an object with line and character. A null counts as a value of the wrong type, not as a
  // missing key, and the two give different messages.
  const Case cases[] = {
      {"wasm_provide_selection_ranges_all", "{" + document + R"~(,"positions":[[1]]})~",
       "invalid args `positions` for command `wasm_provide_selection_ranges_all`: invalid length 1, expected a "
       "tuple of size 2"},
      {"wasm_provide_selection_ranges_all", "{" + document + R"~(,"positions":[[1,2,3]]})~",
       "invalid args `positions` for command `wasm_provide_selection_ranges_all`: invalid length 3, expected a "
       "tuple of size 2"},
      {"wasm_provide_selection_ranges_all", "{" + document + R"~(,"positions":[{"line":1,"character":2}]})~",
       "invalid args `positions` for command `wasm_provide_selection_ranges_all`: invalid type: map, expected a "
       "tuple of size 2"},
      {"wasm_provide_selection_ranges_all", "{" + document + R"~(,"positions":[[4294967296,0]]})~",
       "invalid args `positions` for command `wasm_provide_selection_ranges_all`: invalid value: integer "
       "`4294967296`, expected u32"},
      {"wasm_provide_hover_all", "{" + document + R"~(,"line":1.0,"character":0})~",
       "invalid args `line` for command `wasm_provide_hover_all`: invalid type: floating point `1.0`, expected u32"},
      {"wasm_provide_completion_all", R"~({"uri":"u","languageId":"l","version":"1","line":0,"character":0})~",
       "invalid args `version` for command `wasm_provide_completion_all`: invalid type: string \"1\", expected u32"},
      {"wasm_provide_code_actions_all", "{" + document + R"~(,"startLine":0,"startCharacter":0,"endLine":0})~",
       "invalid args `endCharacter` for command `wasm_provide_code_actions_all`: command "
       "wasm_provide_code_actions_all missing required key endCharacter"},
      {"wasm_provide_range_formatting_all",
       "{" + document +
           R"~(,"startLine":0,"startCharacter":0,"endLine":0,"endCharacter":0,"tabSize":2,"insertSpaces":null})~",
       "invalid args `insertSpaces` for command `wasm_provide_range_formatting_all`: invalid type: null, expected a "
       "boolean"},
      {"wasm_provide_rename_all", "{" + document + R"~(,"line":0,"character":0})~",
       "invalid args `newName` for command `wasm_provide_rename_all`: command wasm_provide_rename_all missing "
       "required key newName"},
      {"wasm_provide_workspace_symbols_all", R"~({"query":null})~",
       "invalid args `query` for command `wasm_provide_workspace_symbols_all`: invalid type: null, expected a string"},
      {"wasm_execute_command_all", R"~({"commandId":"x","args":{}})~",
       "invalid args `args` for command `wasm_execute_command_all`: invalid type: map, expected a string"},
  };
  LogCapture logs;
  for (const auto& c : cases) EXPECT_EQ(harness.err_text(c.command, c.args), c.error) << c.args;
  // Empty at every level. Had the trapping extension been reached by hover or completion, a
  // warning would be here.
  EXPECT_TRUE(logs.texts().empty());
}

// The calls the front end makes, in one process of the command tool.
TEST(ProviderInvoke, TheFrontEndsCallsThroughTheTool) {
  std::string script;
  // Adds one command as a single line. dump() without an indent writes no line breaks, not even
  // for those inside strings, so the newline added here is the only separator between commands.
  auto step = [&script](const std::string& cmd, const Json& args) {
    script += Json{{"cmd", cmd}, {"args", args}}.dump() + "\n";
  };
  // `quiet` gets the lower id and is asked first, so the answers below also show its empty hover
  // and empty edit list being passed over in favour of `shapes`.
  step("wasm_load_extension", {{"extensionId", "a"}, {"wasmPath", wasm::fixture_path("quiet")}});
  step("wasm_load_extension", {{"extensionId", "b"}, {"wasmPath", wasm::fixture_path("shapes")}});
  step("wasm_sync_workspace_folders", {{"folders", {"/w"}}});
  step("wasm_sync_document", {{"uri", "file:///w/main.toy"}, {"languageId", "toy"}, {"text", "x"}});
  step("wasm_provide_completion_all", kAtPosition);
  step("wasm_provide_hover_all", kAtPosition);
  step("wasm_provide_definition_all", kAtPosition);
  step("wasm_provide_document_symbols_all", kDocument);
  step("wasm_provide_formatting_all", kFormat);
  step("wasm_provide_selection_ranges_all", kPositions);  // small numbers: the parser keeps them as bytes
  step("wasm_close_document", {{"uri", "file:///w/main.toy"}});
  auto run = testing::run_invoke({"--script", "-"}, script);
  ASSERT_EQ(run.status, 0) << run.err;
  auto lines = testing::json_lines(run.out);
  // One line of output for each step: four to set up, six provider calls and the close. The
  // assertion prints the whole output when a step is missing.
  ASSERT_EQ(lines.size(), 11u) << run.out;
  std::vector<std::string> texts;
  // Each line is parsed and written again before comparing, so the spacing the tool uses does not
  // matter here.
  for (const auto& line : lines) texts.push_back(line.dump());
  // Commands without a result answer null inside "ok". The completion is marked incomplete because
  // of `quiet`, although both items come from `shapes`.
  EXPECT_EQ(texts,
            (std::vector<std::string>{
                R"~({"ok":null})~", R"~({"ok":null})~", R"~({"ok":null})~", R"~({"ok":null})~",
                R"~({"ok":{"items":)~" + kMergedItems + R"~(,"isIncomplete":true}})~", R"~({"ok":)~" + kHover + "}",
                R"~({"ok":)~" + kDefinition + "}", R"~({"ok":)~" + kSymbols + "}", R"~({"ok":)~" + kEdits + "}",
                R"~({"ok":[{"range":)~" + span(0, 0, 0, 3) + R"~(},{"range":)~" + span(0, 0, 1, 0) + "}]}",
                R"~({"ok":null})~"}));
}

}  // namespace
}  // namespace orbin
