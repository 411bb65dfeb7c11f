// The documents and folders mirror and the editor notifications through the real dispatcher,
// with real components: what the runtime and every extension's host functions see after each
// command, the order in which the extensions hear of an event, and the re-announcement of a
// synced document to a TypeScript server that was told about it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/bridge_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/wasm_commands.hpp"

namespace orbin {
namespace {

using testing::Answer;
using testing::LogCapture;

// The tests send editor commands through the harness and then compare two views: the runtime's own
// tables, and the answers of probe extensions that read their host functions. A command that
// updated just one side would make the two differ.
class Mirror : public testing::WasmCommandsTest {
 protected:
  // Demands the text `null` exactly, so a command that succeeds but answers a value fails as well.
  // It uses EXPECT, so the test continues and shows what the failed command left behind.
  void null_answer(const std::string& command, const Json& args) {
    Answer answer = harness.call(command, args);
    EXPECT_TRUE(answer.ok && answer.text == "null") << command << " " << args.dump() << ": " << answer.text;
  }
  void sync(const std::string& uri, const std::string& language_id, const std::string& text) {
    null_answer("wasm_sync_document", {{"uri", uri}, {"languageId", language_id}, {"text", text}});
  }
  void folders(const Json& list) { null_answer("wasm_sync_workspace_folders", {{"folders", list}}); }
  // What each probe's host functions see, by extension id.
  std::map<std::string, Json> seen() {
    std::map<std::string, Json> out;
    // The command answers one entry per extension, and the result inside is itself JSON in a
    // string, so it is parsed a second time.
    for (const auto& answer : harness.ok("wasm_execute_command_all", {{"commandId", "mirror"}, {"args", ""}}))
      out[answer["extensionId"]] = Json::parse(answer["result"].get<std::string>());
    return out;
  }
  // Returns a copy of the table, so that the checks run without the lock and later commands do not
  // change what was read.
  std::map<std::string, wasm::WasmDocument> runtime_documents() {
    return runtime->locked([](WasmExtensionRuntime::Tables& t) { return t.documents; });
  }
  std::vector<std::string> runtime_folders() {
    return runtime->locked([](WasmExtensionRuntime::Tables& t) { return t.workspace_folders; });
  }
};

TEST_F(Mirror, TheRuntimeAndEveryExtensionHoldTheSameDocumentsAndFolders) {
  // With no extension loaded the runtime keeps them, and the next extension starts with them.
  sync("file:///w/a.toy", "toy", "one");
  // The folder given twice is deliberate: the list is kept as sent, with its duplicate and its
  // order.
  folders({"/w", "/w", "/v"});
  ASSERT_TRUE(load("p1", "probe").ok);
  // No URI was named as active, and syncing a document does not make it so; `active` stays null
  // through this whole test.
  auto expected =
      Json::parse(R"({"active":null,"documents":[["file:///w/a.toy","one","toy"]],"folders":["/w","/w","/v"]})");
  EXPECT_EQ(seen(), (std::map<std::string, Json>{{"p1", expected}}));

  // A second sync replaces the text everywhere; URIs are kept as sent, so two spellings of one
  // file are two documents.
  ASSERT_TRUE(load("p2", "probe").ok);
  // The language changes along with the text, from toy to ts, so the whole entry is replaced and
  // not just its content.
  sync("file:///w/a.toy", "ts", "two");
  sync("file:///w/A.toy", "toy", "upper");
  // Documents are listed by URI in byte order, which puts `A.toy` before `a.toy`, though `a.toy`
  // was synced first.
  expected = Json::parse(
      R"({"active":null,"documents":[["file:///w/A.toy","upper","toy"],["file:///w/a.toy","two","ts"]],"folders":["/w","/w","/v"]})");
  EXPECT_EQ(seen(), (std::map<std::string, Json>{{"p1", expected}, {"p2", expected}}));
  EXPECT_EQ(runtime_documents().at("file:///w/a.toy").text, "two");
  EXPECT_EQ(runtime_documents().at("file:///w/a.toy").language_id, "ts");

  // A notification does not mirror; closing forgets the URI everywhere; closing a URI never
  // synced changes nothing.
  null_answer("wasm_on_document_opened", {{"uri", "file:///w/new.toy"}, {"languageId", "toy"}, {"version", 1}});
  null_answer("wasm_close_document", {{"uri", "file:///w/A.toy"}});
  null_answer("wasm_close_document", {{"uri", "file:///never"}});
  // An empty list replaces the old folders; it does not mean "no change".
  folders(Json::array());
  // `new.toy` is missing here although it was announced as opened, and `a.toy` is still there:
  // closing `A.toy` matched the exact spelling.
  expected = Json::parse(R"({"active":null,"documents":[["file:///w/a.toy","two","ts"]],"folders":[]})");
  EXPECT_EQ(seen(), (std::map<std::string, Json>{{"p1", expected}, {"p2", expected}}));
  EXPECT_EQ(runtime_documents().size(), 1u);
  EXPECT_EQ(runtime_folders(), std::vector<std::string>{});
}

TEST_F(Mirror, NotificationsReachEveryExtensionInTableOrder) {
  // The one in the middle traps in every export; the others still hear of everything.
  ASSERT_TRUE(load("c", "probe").ok);
  // Loaded between the two probes, and its id also falls between theirs, so stopping at the first
  // failure would keep `c` from hearing anything.
  ASSERT_TRUE(load("b", "trap-all").ok);
  ASSERT_TRUE(load("a", "probe").ok);
  // Started after the loads, so lines written while loading do not mix with the events.
  LogCapture logs;
  const Json document{{"uri", "file:///w/main.toy"}, {"languageId", "toy"}, {"version", 7}};
  null_answer("wasm_on_document_opened", document);
  // Whatever else the editor sends, no changes are passed on.
  null_answer(
      "wasm_on_document_changed",
      {{"uri", "file:///w/main.toy"},
       {"languageId", "toy"},
       {"version", 8},
       {"text", "x"},
       {"changes",
        Json::parse(
            R"([{"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":1}},"newText":"y"}])")}});
  // The reason is a plain number that goes through to the guest unchanged, as the expected line
  // shows.
  null_answer("wasm_on_document_saved",
              {{"uri", "file:///w/main.toy"}, {"languageId", "toy"}, {"version", 8}, {"reason", 2}});
  null_answer("wasm_on_document_closed", document);
  null_answer("wasm_on_configuration_changed", {{"section", "editor"}});
  null_answer("wasm_on_active_editor_changed", {{"uri", "file:///w/main.toy"}});
  // Reads the host state directly, because `b` traps in every export and cannot report what it
  // sees.
  auto active = [&](const std::string& id) {
    return runtime->locked(
        [&](WasmExtensionRuntime::Tables& t) { return t.extensions.at(id).host->active_editor_uri; });
  };
  // The active URI is set on the extension's host state even though its own notification traps, so
  // one failing guest does not leave its state behind the others.
  EXPECT_EQ(active("b"), "file:///w/main.toy");
  // Mirrored in the runtime, so in every extension: the language comes with it.
  sync("file:///w/mirrored.toy", "toyscript", "");
  null_answer("wasm_on_active_editor_changed", {{"uri", "file:///w/mirrored.toy"}});
  null_answer("wasm_on_active_editor_changed", {{"uri", nullptr}});
  // An object without `uri` counts as no active editor, just like the explicit null before it, so
  // the same line is expected twice.
  null_answer("wasm_on_active_editor_changed", {{"other", 1}});
  EXPECT_EQ(active("b"), std::nullopt);

  // Keeps the lines the guests logged themselves and cuts the prefix, which is 11 characters with
  // its space. Other lines, such as those about failing calls, are left out.
  std::vector<std::string> heard;
  for (const auto& text : logs.texts())
    if (text.starts_with("[wasm-ext] ")) heard.push_back(text.substr(11));
  // Nine events for two probes give 18 lines. For each event `a` comes before `c`, although `c`
  // was loaded first, and both hear it before the next event starts. The first active line has no
  // language, since `main.toy` was opened but not synced.
  std::vector<std::string> expected;
  for (const char* line : {"opened file:///w/main.toy toy v7", "changed file:///w/main.toy toy v8 with 0 changes",
                           "saved file:///w/main.toy toy v8 reason 2", "closed file:///w/main.toy toy v7",
                           "configuration editor", "active file:///w/main.toy host file:///w/main.toy language none",
                           "active file:///w/mirrored.toy host file:///w/mirrored.toy language toyscript",
                           "active none host none language none", "active none host none language none"})
    for (const char* id : {"a", "c"}) expected.push_back(std::string(id) + " " + line);
  EXPECT_EQ(heard, expected);
  // Trapping in each notification does not unload `b`; it stays in the table.
  EXPECT_EQ(harness.ok("wasm_list_extensions"), Json::parse(R"(["a","b","c"])"));
}

TEST_F(Mirror, ArgumentsAreReadStrictly) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // Numbers are not converted: 3.0 is refused although it is whole, and so is "2" in quotes. The
  // version 4294967296 is one above the largest u32. A wrong kind gives "invalid type", a number
  // out of range "invalid value", and an absent key a third wording, so all three are covered.
  // Null is refused as the `uri` to close, while the active editor command accepts it.
  const Case cases[] = {
      {"wasm_on_document_opened", R"({"uri":"u","languageId":"l","version":3.0})",
       "invalid args `version` for command `wasm_on_document_opened`: invalid type: floating point `3.0`, expected "
       "u32"},
      {"wasm_on_document_closed", R"({"uri":"u","languageId":"l","version":-1})",
       "invalid args `version` for command `wasm_on_document_closed`: invalid value: integer `-1`, expected u32"},
      {"wasm_on_document_changed", R"({"uri":"u","languageId":"l","version":4294967296})",
       "invalid args `version` for command `wasm_on_document_changed`: invalid value: integer `4294967296`, expected "
       "u32"},
      {"wasm_on_document_changed", R"({"uri":"u","version":1})",
       "invalid args `languageId` for command `wasm_on_document_changed`: command wasm_on_document_changed missing "
       "required key languageId"},
      {"wasm_on_document_saved", R"({"uri":"u","languageId":"l","version":1,"reason":"2"})",
       "invalid args `reason` for command `wasm_on_document_saved`: invalid type: string \"2\", expected u32"},
      {"wasm_on_document_saved", R"({"uri":"u","languageId":"l","version":1})",
       "invalid args `reason` for command `wasm_on_document_saved`: command wasm_on_document_saved missing required "
       "key reason"},
      {"wasm_on_active_editor_changed", R"({"uri":5})",
       "invalid args `uri` for command `wasm_on_active_editor_changed`: invalid type: integer `5`, expected a string"},
      {"wasm_on_configuration_changed", R"({})",
       "invalid args `section` for command `wasm_on_configuration_changed`: command wasm_on_configuration_changed "
       "missing required key section"},
      {"wasm_sync_document", R"({"uri":"u","languageId":"l"})",
       "invalid args `text` for command `wasm_sync_document`: command wasm_sync_document missing required key text"},
      {"wasm_close_document", R"({"uri":null})",
       "invalid args `uri` for command `wasm_close_document`: invalid type: null, expected a string"},
      {"wasm_sync_workspace_folders", R"({"folders":["/w",1]})",
       "invalid args `folders` for command `wasm_sync_workspace_folders`: invalid type: integer `1`, expected a "
       "string"},
  };
  // No extension is loaded here, so each error comes from reading the arguments and not from a
  // guest.
  for (const auto& c : cases) EXPECT_EQ(harness.err_text(c.command, c.args), c.error) << c.args;
  // The refused sync must not leave a half-filled document behind.
  EXPECT_TRUE(runtime_documents().empty());
}

// The fake TypeScript server of the workspace, reached by the bridge guest.
class MirrorReannounce : public testing::BridgeFixture {
 protected:
  void SetUp() override {
    // The base class goes first because it provides the workspace, the settings and the node path
    // that the lines below use.
    BridgeFixture::SetUp();
    // Leaving the base SetUp early does not leave this one, so the check is repeated here; without
    // node the runtime stays null.
    if (node.empty()) return;
    // Has to come before the settings are copied into the host settings below, or the servers
    // would start without it and received() would have nothing to read.
    settings.environment.set("FAKE_TSSERVER_LOG", log_file);
    // The fake takes the place where a project's own TypeScript is installed, so the bridge finds
    // it by its normal lookup in the workspace.
    std::string script = workspace + "/node_modules/typescript/bin/tsserver";
    // copy_file does not create folders, so the path down to `bin` must exist first.
    std::filesystem::create_directories(std::filesystem::path(script).parent_path());
    std::filesystem::copy_file(testing::fixture_script("fake_tsserver.js"), script);
    wasm::HostSettings host;
    host.bridge = settings;
    auto created = WasmExtensionRuntime::create(wasm::kExtensionCallBound, std::move(host));
    ASSERT_TRUE(created) << created.error();
    runtime = *created;
    harness.manage(runtime);
    harness.manage(std::make_shared<extensions::ExtensionDiagnosticsStore>());
  }
  // An ASSERT in here leaves the helper and not the test, which then goes on with the extension
  // missing.
  void load(const std::string& id) {
    Answer loaded =
        harness.call("wasm_load_extension", {{"extensionId", id}, {"wasmPath", wasm::fixture_path("bridge")}});
    ASSERT_TRUE(loaded.ok) << loaded.text;
  }
  void sync(const std::string& uri, const std::string& text) {
    ASSERT_TRUE(harness.call("wasm_sync_document", {{"uri", uri}, {"languageId", "typescript"}, {"text", text}}).ok);
  }
  // A request through every extension; its answer comes after the server read all before it.
  Json quickinfo(const std::string& file) {
    Json args{{"command", "quickinfo"}, {"arguments", {{"file", file}, {"line", 1}, {"offset", 5}}}};
    // The arguments travel as a string, so the request object is dumped to text first. Every
    // loaded extension gets it, and each answers through its own server.
    return harness.ok("wasm_execute_command_all", {{"commandId", "__orbin.tsserver"}, {"args", args.dump()}});
  }
  // The commands the server received, with the text of each "open".
  std::vector<std::string> received_commands() {
    std::vector<std::string> out;
    for (const auto& m : received()) {
      std::string command = m["command"];
      // The text of an "open" is added to its name, which lets the test tell an announcement with
      // the old content from one with the new.
      if (command == "open") command += " " + m["arguments"]["fileContent"].get<std::string>();
      out.push_back(command);
    }
    return out;
  }
  // Empty as long as this extension has no server process, so it tells whether a sync has started
  // one.
  std::optional<pid_t> tsserver_pid(const std::string& id) {
    return runtime->locked(
        [&](WasmExtensionRuntime::Tables& t) { return t.extensions.at(id).host->bridge().tsserver_pid(); });
  }

  // Declared before the runtime pointer and so destroyed after it.
  testing::CommandHarness harness;
  std::shared_ptr<WasmExtensionRuntime> runtime;
};

TEST_F(MirrorReannounce, ASyncedDocumentIsAnnouncedAgainOnlyWhereItWasAnnounced) {
  // The content on disk differs from both synced texts, so an "open" that carried the file's
  // content instead of the mirrored text would be noticed.
  std::string file = tmp.write("ws/a.ts", "on disk");
  std::string uri = "file://" + file;
  load("told");
  ASSERT_TRUE(harness.call("wasm_sync_workspace_folders", {{"folders", {workspace}}}).ok);
  // Synced before any request: the document is stored, but there is no server yet that would have
  // to hear of it.
  sync(uri, "let a = 1;");
  EXPECT_EQ(tsserver_pid("told"), std::nullopt);  // nothing was announced: nothing started
  // The first request makes `told` start its server and announce the file with the mirrored text,
  // ahead of the question itself.
  Json answers = quickinfo(file);
  ASSERT_EQ(answers.size(), 1u) << answers.dump();

  load("untold");
  // From here the two extensions differ: `told` has announced this file and must send the new text
  // again, while `untold` has not and must stay quiet.
  sync(uri, "let a = 2;");
  // A synced file that no server was told about; it must not appear in the list at the end.
  sync("file://" + workspace + "/other.ts", "never announced");
  EXPECT_EQ(tsserver_pid("untold"), std::nullopt);
  quickinfo(file);  // both extensions ask: the untold one starts its own server now
  // Both servers' commands end up in this one list. The first pair is the first request to `told`.
  // The third entry is the sync of `let a = 2;` passed on to its server, which then gets the
  // second request. The last pair is `untold`, whose new server hears of the file for the first
  // time and so gets the current text at once.
  EXPECT_EQ(received_commands(), (std::vector<std::string>{"open let a = 1;", "quickinfo", "open let a = 2;",
                                                           "quickinfo", "open let a = 2;", "quickinfo"}));
}

}  // namespace
}  // namespace orbin
