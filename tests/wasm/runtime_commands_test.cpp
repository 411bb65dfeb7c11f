// The runtime's load, unload, list and metadata commands through the real dispatcher, with
// real components in wasmtime; log lines through the capture sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/harness.hpp"
#include "support/invoke.hpp"
#include "support/loaded_extension.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wasm_commands.hpp"

namespace orbin {
namespace {

using testing::Answer;
using testing::LogCapture;
using wasm::fixture_path;

// Checks what the extension commands answer and what they leave behind: the ids listed, the
// extension that keeps answering, the lines logged. The tests load a fixture under an id of their
// choosing, then read the result back through list and metadata, so a failed load shows as an
// unchanged list or an old name. Where the commands cannot set up a case, such as a manifest
// without a binary or seeded tables, the test uses the runtime directly. The last test replays a
// similar sequence as a script through the invoke tool.
class WasmCommands : public testing::WasmCommandsTest {
 protected:
  Json list() { return harness.ok("wasm_list_extensions"); }
  Answer metadata(const std::string& id) { return harness.call("wasm_get_extension_metadata", {{"extensionId", id}}); }
};

TEST_F(WasmCommands, LoadsListsAndUnloadsInIdOrder) {
  EXPECT_EQ(list(), Json::array());
  for (const char* id : {"zeta", "alpha", "mid"}) {
    Answer loaded = load(id, "null");
    ASSERT_TRUE(loaded.ok) << loaded.text;
    EXPECT_EQ(loaded.text, "null");
  }
  EXPECT_EQ(list(), Json::parse(R"(["alpha","mid","zeta"])"));
  EXPECT_EQ(harness.call("wasm_unload_extension", {{"extensionId", "mid"}}).text, "null");
  EXPECT_EQ(list(), Json::parse(R"(["alpha","zeta"])"));
}

TEST_F(WasmCommands, MetadataIsWrittenInByteOrderOfItsKeys) {
  ASSERT_TRUE(load("meta", "metadata-full").ok);
  ASSERT_TRUE(load("plain", "null").ok);
  // The raw text is compared, since comparing parsed objects would accept the keys in another
  // order.
  EXPECT_EQ(metadata("meta").text,
            R"({"activationEvents":["onLanguage:null"],"commands":[{"id":"null.hello","title":"Hello"},)"
            R"({"id":"null.bye","title":"Bye"}],"displayName":"Null Extension","id":"meta","languages":["null"],)"
            R"("name":"null-extension","publisher":"orbin-tests","semanticTokensLegend":{"tokenModifiers":["static"],)"
            R"("tokenTypes":["keyword","string"]},"version":"1.2.3"})");
  // An extension without these members still gets every key: empty arrays for the lists and null
  // for the legend.
  EXPECT_EQ(metadata("plain").text,
            R"({"activationEvents":[],"commands":[],"displayName":"Null Extension","id":"plain","languages":[],)"
            R"("name":"null-extension","publisher":"orbin-tests","semanticTokensLegend":null,"version":"1.2.3"})");
  Answer missing = metadata("nope");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, "extension not loaded: nope");
}

// A trap leaves the instance unusable: the calls after get-version fail too and give their
// empty values, and so does every later call until the extension is loaded again.
TEST_F(WasmCommands, AMetadataTrapEmptiesTheMembersFromThereOn) {
  ASSERT_TRUE(load("m", "metadata").ok);
  // displayName and name were read before the trap and keep their values; publisher and version
  // come out empty. The JSON is sorted by key, so its order does not show the order of the calls.
  EXPECT_EQ(metadata("m").text,
            R"({"activationEvents":[],"commands":[],"displayName":"Null Extension","id":"m","languages":[],)"
            R"("name":"null-extension","publisher":"","semanticTokensLegend":null,"version":""})");
  // Asked again, even the name is empty, because the instance was already unusable when this call
  // began.
  EXPECT_EQ(Json::parse(metadata("m").text)["name"], "");
  EXPECT_EQ(list(), Json::parse(R"(["m"])"));
  ASSERT_TRUE(load("m", "metadata").ok);
  EXPECT_EQ(Json::parse(metadata("m").text)["name"], "null-extension");
}

TEST_F(WasmCommands, FailedLoadsAnswerTheirCauseAndLeaveNothingListed) {
  testing::TempDir dir;
  std::string not_component = dir.write("text.wasm", "not a component");
  struct Case {
    std::string fixture_or_path;
    std::string expected_prefix;
    // An empty part is found at position 0 of any text, so such a case checks only the prefix.
    std::string expected_part;
  };
  const Case cases[] = {
      {fixture_path("activate-error"), "extension bad returned error: boom", ""},
      {fixture_path("activate-trap"), "activate failed for bad: ", "wasm `unreachable` instruction executed"},
      {fixture_path("start-trap"), "failed to instantiate bad: ", "wasm `unreachable` instruction executed"},
      {not_component, "failed to load wasm component " + not_component + ": ", ""},
  };
  for (const auto& c : cases) {
    // All cases share the id "bad", so an entry left by one of them would show in the list after
    // the loop.
    Answer answer = harness.call("wasm_load_extension", {{"extensionId", "bad"}, {"wasmPath", c.fixture_or_path}});
    EXPECT_FALSE(answer.ok) << c.fixture_or_path;
    EXPECT_TRUE(answer.text.starts_with(c.expected_prefix)) << answer.text;
    EXPECT_NE(answer.text.find(c.expected_part), std::string::npos) << answer.text;
    EXPECT_EQ(answer.text.find("backtrace"), std::string::npos) << answer.text;
  }
  EXPECT_EQ(list(), Json::array());
}

// The folder is the path without its last component ("." when nothing is left), the binary the
// last component; the component file they join to is named in the load error.
TEST_F(WasmCommands, TheComponentFileComesFromSplittingThePath) {
  struct Case {
    const char* wasm_path;
    const char* file;
  };
  // For "/no/such/dir/.." the last component names no file, so the binary is empty and joining it
  // leaves "/no/such/dir/". With "" and "/" nothing is left for the folder either, which gives "."
  // and so "./". The trailing slash of "/no/such/x.wasm/" does not count as a component.
  const Case cases[] = {
      {"/no/such/dir/x.wasm", "/no/such/dir/x.wasm"},
      {"/no/such/x.wasm/", "/no/such/x.wasm"},
      {"/no/such/dir/..", "/no/such/dir/"},
      {"no-such.wasm", "no-such.wasm"},
      {"./no-such.wasm", "./no-such.wasm"},
      {"", "./"},
      {"/", "./"},
  };
  for (const auto& c : cases) {
    Answer answer = harness.call("wasm_load_extension", {{"extensionId", "x"}, {"wasmPath", c.wasm_path}});
    EXPECT_EQ(answer.text, fmt::format("failed to load wasm component {0}: failed to read input file: {0}", c.file))
        << c.wasm_path;
  }
}

TEST_F(WasmCommands, ArgumentsAreCheckedBeforeTheRuntimeIsTouched) {
  EXPECT_EQ(harness.err("wasm_load_extension", {{"extensionId", "x"}}),
            "invalid args `wasmPath` for command `wasm_load_extension`: command wasm_load_extension missing required "
            "key wasmPath");
  EXPECT_EQ(harness.err("wasm_unload_extension", {{"extensionId", 3}}).find("invalid args `extensionId`"), 0u);
}

TEST_F(WasmCommands, AReloadReplacesTheOldExtensionWithoutDeactivatingIt) {
  LogCapture logs;
  // This fixture logs a line when it is deactivated, as the unload test below shows, so the
  // missing line proves that the reload did not call it.
  ASSERT_TRUE(load("x", "lifecycle").ok);
  ASSERT_TRUE(load("x", "renamed").ok);
  EXPECT_EQ(Json::parse(metadata("x").text)["name"], "renamed-extension");
  EXPECT_EQ(list(), Json::parse(R"(["x"])"));
  EXPECT_FALSE(logs.contains("lifecycle deactivated"));

  // A failed reload keeps the old extension answering.
  Answer failed = load("x", "activate-error");
  EXPECT_EQ(failed.text, "extension x returned error: boom");
  EXPECT_EQ(Json::parse(metadata("x").text)["name"], "renamed-extension");
}

TEST_F(WasmCommands, LogLinesFollowTheLoadAndTheUnload) {
  LogCapture logs;
  std::string file = fixture_path("lifecycle");
  ASSERT_TRUE(load("x", "lifecycle").ok);
  harness.ok("wasm_unload_extension", {{"extensionId", "x"}});
  auto lines = logs.lines();
  std::vector<std::string> texts;
  for (const auto& line : lines) {
    EXPECT_EQ(line.target, log::kExtensionWasm);
    EXPECT_EQ(line.level, log::Level::Info);
    texts.push_back(line.text);
  }
  // The whole list is compared, so order and number both count: the guest's own activation line
  // falls between loading and loaded, and its deactivation line comes before unloaded.
  EXPECT_EQ(texts, (std::vector<std::string>{"loading WASM extension: x from " + file, "[wasm-ext] lifecycle activated",
                                             "loaded WASM extension: x", "[wasm-ext] lifecycle deactivated",
                                             "unloaded WASM extension: x"}));

  // An id that is not loaded: null, and not a line.
  logs.clear();
  EXPECT_EQ(harness.call("wasm_unload_extension", {{"extensionId", "x"}}).text, "null");
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(WasmCommands, AManifestWithoutBinaryIsRefusedBeforeAnythingIsLogged) {
  LogCapture logs;
  extensions::ExtensionManifest manifest;
  manifest.id = "x";
  manifest.path = std::string(build_paths::wasm_fixtures);
  // wasm_binary is still unset here, which is a different case from the empty string tried below.
  auto refused = runtime->load_extension(manifest);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "manifest has no wasm_binary");
  EXPECT_TRUE(logs.lines().empty());
  // An empty binary names the folder itself, which is no component.
  manifest.wasm_binary = "";
  refused = runtime->load_extension(manifest);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("failed to load wasm component " + manifest.path + "/: ")) << refused.error();
}

TEST_F(WasmCommands, ADeactivateTrapStillUnloads) {
  ASSERT_TRUE(load("d", "deactivate-trap").ok);
  // The trap does not reach the caller: the answer is the same null as for an ordinary unload, and
  // the entry is gone.
  EXPECT_EQ(harness.call("wasm_unload_extension", {{"extensionId", "d"}}).text, "null");
  EXPECT_EQ(list(), Json::array());
}

TEST_F(WasmCommands, TwoThreadsLoadAtOnce) {
  // Both elements exist before the threads start, so each thread writes its own and the vector
  // never reallocates under them.
  std::vector<Answer> answers(2);
  std::thread first([&] { answers[0] = load("one", "tour"); });
  std::thread second([&] { answers[1] = load("two", "tour"); });
  first.join();
  second.join();
  EXPECT_TRUE(answers[0].ok) << answers[0].text;
  EXPECT_TRUE(answers[1].ok) << answers[1].text;
  // The list is in id order, so it reads the same whichever thread finishes first.
  EXPECT_EQ(list(), Json::parse(R"(["one","two"])"));
}

// What the extension is seeded with: copies of the documents and folders, visible from its
// activation on.
TEST_F(WasmCommands, ANewExtensionStartsWithTheDocumentsAndFolders) {
  // The tables are filled before the load because a new extension gets copies of what they hold at
  // that time.
  runtime->locked([](WasmExtensionRuntime::Tables& tables) {
    tables.workspace_folders = {"/w/one", "/w/two"};
    tables.documents["file:///w/one/a.ts"] = {"let a = 1;\n", "typescript"};
    tables.documents["untitled:///1"] = {"", "plaintext"};
  });
  ASSERT_TRUE(load("probe", "tour").ok);
  auto seen = runtime->locked([](WasmExtensionRuntime::Tables& tables) {
    auto& probe = tables.extensions.at("probe");
    return wasm::call_execute_command(probe.bindings, probe.context(), "seen", "");
  });
  // There are two layers to check: the outer result fails when the call itself fails, the inner
  // one when the command returns an error.
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ(Json::parse(**seen), Json::parse(R"({"folders":["/w/one","/w/two"],
      "documents":[["file:///w/one/a.ts","let a = 1;\n"],["untitled:///1",""]]})"));
}

TEST(WasmInvoke, LoadListReloadAndUnloadThroughTheTool) {
  std::string null_file = fixture_path("null");
  std::string script;
  // Appends one command as one line of JSON; the tool answers a line for a line, so lines[n] below
  // belongs to the nth step counted from 0.
  auto step = [&script](const std::string& cmd, const Json& args) {
    script += Json{{"cmd", cmd}, {"args", args}}.dump() + "\n";
  };
  step("wasm_load_extension", {{"extensionId", "a"}, {"wasmPath", null_file}});
  step("wasm_load_extension", {{"extensionId", "b"}, {"wasmPath", fixture_path("metadata-full")}});
  step("wasm_list_extensions", Json::object());
  step("wasm_get_extension_metadata", {{"extensionId", "b"}});
  step("wasm_load_extension", {{"extensionId", "a"}, {"wasmPath", fixture_path("renamed")}});
  step("wasm_load_extension", {{"extensionId", "a"}, {"wasmPath", fixture_path("activate-trap")}});
  step("wasm_get_extension_metadata", {{"extensionId", "a"}});
  step("wasm_unload_extension", {{"extensionId", "b"}});
  step("wasm_unload_extension", {{"extensionId", "never"}});
  step("wasm_list_extensions", Json::object());
  auto run = testing::run_invoke({"--script", "-"}, script);
  // One of the steps fails, yet the exit status is 0: a command's error is an answer in the
  // output, not a failure of the run.
  ASSERT_EQ(run.status, 0) << run.err;
  auto lines = testing::json_lines(run.out);
  ASSERT_EQ(lines.size(), 10u) << run.out;
  EXPECT_EQ(lines[0], Json::parse(R"({"ok":null})"));
  EXPECT_EQ(lines[1], Json::parse(R"({"ok":null})"));
  EXPECT_EQ(lines[2], Json::parse(R"({"ok":["a","b"]})"));
  EXPECT_EQ(lines[3].dump(),
            R"({"ok":{"activationEvents":["onLanguage:null"],"commands":[{"id":"null.hello","title":"Hello"},)"
            R"({"id":"null.bye","title":"Bye"}],"displayName":"Null Extension","id":"b","languages":["null"],)"
            R"("name":"null-extension","publisher":"orbin-tests","semanticTokensLegend":{"tokenModifiers":["static"],)"
            R"("tokenTypes":["keyword","string"]},"version":"1.2.3"}})");
  EXPECT_EQ(lines[4], Json::parse(R"({"ok":null})"));
  ASSERT_TRUE(lines[5].contains("err"));
  EXPECT_TRUE(lines[5]["err"].get<std::string>().starts_with("activate failed for a: ")) << lines[5];
  // Step 4 replaced "a" by the renamed fixture and step 5 failed to activate, so step 6 still sees
  // the extension from step 4.
  EXPECT_EQ(lines[6]["ok"]["name"], "renamed-extension");
  EXPECT_EQ(lines[7], Json::parse(R"({"ok":null})"));
  // Unloading an id that was never loaded answers null as well, so the answer does not tell
  // whether something was removed.
  EXPECT_EQ(lines[8], Json::parse(R"({"ok":null})"));
  EXPECT_EQ(lines[9], Json::parse(R"({"ok":["a"]})"));
}

}  // namespace
}  // namespace orbin
