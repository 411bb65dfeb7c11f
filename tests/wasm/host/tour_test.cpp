// The host functions beyond files and documents, called by a real extension (the tour guest)
// against the real host state in wasmtime: what the extension gets back, what the host state
// keeps, and the log lines.
#include <gtest/gtest.h>

#include <deque>
#include <regex>

#include "platform/host_name.hpp"
#include "support/harness.hpp"
#include "support/loaded_extension.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace orbin::wasm {
namespace {

using testing::LogCapture;

// Each test starts with a new runtime that has one extension, `acme.tools`, loaded from the tour
// component. A test calls tour() to make the guest use one group of host functions, then host() to
// look at what those calls left behind. State builds up over the tour() calls of one test and is
// gone with the fixture.
class HostTour : public ::testing::Test {
 protected:
  void SetUp() override {
    HostSettings settings;
    // A folder inside the temporary one that nothing here creates, so the environment test can
    // check that it still does not exist after its paths were asked for.
    settings.data_dir = dir.path() / "data";
    settings.shell = "/bin/zsh";
    settings.app_root = "/opt/orbin";
    auto created = WasmExtensionRuntime::create(kExtensionCallBound, settings);
    // A fatal failure here also keeps the test body from running, so tour() and host() do not meet
    // a null runtime.
    ASSERT_TRUE(created) << created.error();
    runtime = *created;
    // The harness gets the runtime before the load command, because the command must fill the same
    // tables that tour() and host() read.
    harness.manage(runtime);
    // The id given here is the key that tour() and host() look up with at(); a different one would
    // make them throw.
    harness.ok("wasm_load_extension", {{"extensionId", "acme.tools"}, {"wasmPath", fixture_path("tour")}});
  }

  // Runs one group of the tour; its JSON answer.
  Json tour(const std::string& group, const std::string& args = "") {
    // The guest runs while the runtime's lock is held; the answer is carried out of the lambda and
    // parsed after the lock is released.
    auto answer = runtime->locked([&](WasmExtensionRuntime::Tables& tables) {
      auto& extension = tables.extensions.at("acme.tools");
      return call_execute_command(extension.bindings, extension.context(), group, args);
    });
    // There are two layers of failure: the outer one means that the call itself failed, the inner
    // one that the extension returned an error. Both become a JSON string, so a comparison with
    // the expected object fails and prints the message.
    if (!answer) return Json("call failure: " + answer.error().message);
    if (!*answer) return Json("error: " + answer->error());
    return Json::parse(**answer);
  }
  // Runs `body` on the extension's host state, under the runtime's lock.
  template <class F>
  auto host(F&& body) {
    // The lambda's reference to the host state is for use under the lock only. An ASSERT inside
    // `body` leaves just that lambda, and the test goes on after host().
    return runtime->locked(
        [&](WasmExtensionRuntime::Tables& tables) { return body(*tables.extensions.at("acme.tools").host); });
  }

  // Declared first and so destroyed last: the folder is still there while the harness and the
  // runtime pointer go away.
  testing::TempDir dir;
  testing::CommandHarness harness;
  std::shared_ptr<WasmExtensionRuntime> runtime;
};

TEST_F(HostTour, ConfigurationAndTheStateMapsRoundTrip) {
  // A host function without a result answers `{"ok":null}` on success, while an unknown key reads
  // as a bare null and an unknown section as an empty list, not as errors.
  EXPECT_EQ(tour("configuration"), Json::parse(R"({"update":{"ok":null},"tabSize":"4","missing":null,
      "section":[["insertSpaces","true"],["tabSize","4"]],"empty-section":[]})"));
  // The three maps are written under the same key with different values, so a mix-up between them
  // would show. Deleting a key that is not there succeeds too.
  EXPECT_EQ(tour("state"), Json::parse(R"({"workspace":"workspace value","global":"global value",
      "storage":"stored value","absent":[null,null,null],"delete":{"ok":null},"after-delete":null,
      "delete-absent":{"ok":null}})"));
  // The workspace and global values outlast the tour; the empty storage shows that the guest's
  // delete reached that map and left the other two alone.
  host([](WasmHostState& state) {
    EXPECT_EQ(state.workspace_state.at("k"), "workspace value");
    EXPECT_EQ(state.global_state.at("k"), "global value");
    EXPECT_TRUE(state.storage.empty());
  });
}

TEST_F(HostTour, SecretsAreKeptButNeverLogged) {
  const std::string secret = "s3cr3t-value-1234";
  // The capture must exist before the guest runs, or the checks for missing text below would pass
  // on lines nobody collected.
  LogCapture logs;
  // A secret that is absent or already deleted reads as ok with null, so a guest can tell it from
  // a failed read.
  EXPECT_EQ(tour("secrets", secret), Json::parse(R"({"store":{"ok":null},"read":{"ok":"s3cr3t-value-1234"},
      "absent":{"ok":null},"delete":{"ok":null},"after-delete":{"ok":null}})"));
  tour("windows");  // the input box's value is no more logged than a secret
  EXPECT_FALSE(logs.contains(secret));
  EXPECT_FALSE(logs.contains("typed"));
  // These two lines prove that the input boxes were logged and captured, so the missing values
  // above are not the result of an empty log.
  EXPECT_TRUE(logs.has(log::Level::Info, "[wasm-ext] show_input_box: \"Password?\""));
  EXPECT_TRUE(logs.has(log::Level::Info, "[wasm-ext] show_input_box: none"));
}

TEST_F(HostTour, LogsAndMessagesAreLinesOnlyAndActionsAreNeverChosen) {
  LogCapture logs;
  // The three messages that offer actions each answer null, which stands for no action chosen.
  EXPECT_EQ(tour("messages"), Json::parse(R"({"with-actions":[null,null,null]})"));
  std::vector<std::pair<log::Level, std::string>> seen;
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.target, log::kExtensionWasm);
    seen.emplace_back(line.level, line.text);
  }
  using L = log::Level;
  // The whole list is compared, so order, level and number of lines are all fixed. The messages
  // with actions go warn, info, error, unlike the plain ones, and the offered actions do not
  // appear in the text.
  EXPECT_EQ(seen, (std::vector<std::pair<L, std::string>>{
                      {L::Info, "[wasm-ext] hello info"},
                      {L::Warn, "[wasm-ext] careful"},
                      {L::Error, "[wasm-ext] broken"},
                      {L::Info, "[wasm-ext][notification] note"},
                      {L::Warn, "[wasm-ext][notification] note"},
                      {L::Error, "[wasm-ext][notification] note"},
                      {L::Warn, "[wasm-ext][notification] Delete generated files?"},
                      {L::Info, "[wasm-ext][notification] Delete generated files?"},
                      {L::Error, "[wasm-ext][notification] Delete generated files?"},
                  }));
  host([](WasmHostState& state) {
    // The host state keeps the three plain log calls, with the level as a prefix; the six
    // notifications reach the log but not this list.
    EXPECT_EQ(state.log_lines.entries(),
              (std::deque<std::string>{"[info] hello info", "[warn] careful", "[error] broken"}));
  });
}

TEST_F(HostTour, OutputChannelsKeepTheirLinesUntilCleared) {
  LogCapture logs;
  EXPECT_EQ(tour("output"), Json());
  // The log is a history: `partial` and the line of the channel `gone` stay in it although the
  // state below no longer has them.
  EXPECT_EQ(logs.texts(),
            (std::vector<std::string>{"[wasm-ext][out] partial", "[wasm-ext][out] line 1", "[wasm-ext][out] line 2",
                                      "[wasm-ext][gone] line 1", "[wasm-ext] show output channel: out"}));
  host([](WasmHostState& state) {
    // Two channels were written to and one is left. ASSERT stops the lambda here if `out` might be
    // missing, before at() could throw.
    ASSERT_EQ(state.output_channels.size(), 1u);
    EXPECT_EQ(state.output_channels.at("out").entries(), (std::deque<std::string>{"line 1", "line 2"}));
  });
}

TEST_F(HostTour, DiagnosticsAreStoredByUri) {
  tour("diagnostics");
  host([](WasmHostState& state) {
    // An empty list for a URI is stored as an entry of its own, so b.txt counts towards the two.
    ASSERT_EQ(state.diagnostics.size(), 2u);
    EXPECT_EQ(state.diagnostics.at("file:///w/a.txt").at(0).message, "unused");
    EXPECT_TRUE(state.diagnostics.at("file:///w/b.txt").empty());
  });
  // The argument picks another path through the same group. It runs on the state of the first
  // call, so the empty map shows that existing entries were removed.
  tour("diagnostics", "clear-all");
  host([](WasmHostState& state) { EXPECT_TRUE(state.diagnostics.empty()); });
}

TEST_F(HostTour, EachKindOfHandleHasItsOwnCounter) {
  // Messages and decorations are numbered apart, each from 1. The groups that follow start at 1
  // again, although handles of other kinds have been given out by then.
  EXPECT_EQ(tour("status-bar"), Json::parse(R"({"messages":[1,2,3],"decoration":1})"));
  EXPECT_EQ(tour("languages")["handles"], Json::parse(R"([{"ok":1},{"ok":2}])"));
  EXPECT_EQ(tour("scm")["handles"], Json::parse(R"([{"ok":1},{"ok":2},{"ok":3}])"));
  EXPECT_EQ(tour("tasks")["providers"], Json::parse(R"([{"ok":1},{"ok":2}])"));
  EXPECT_EQ(tour("debug")["descriptors"], Json::parse(R"([{"ok":1},{"ok":2},{"ok":3}])"));
  EXPECT_EQ(tour("notebooks")["handles"], Json::parse(R"([{"ok":1},{"ok":2}])"));
  // Controllers and runs come from one group but have a counter each, so both lists begin with 1.
  // The answer is kept in a variable because running the group again would move the counters on.
  auto tests = tour("tests");
  EXPECT_EQ(tests["controllers"], Json::parse(R"([{"ok":1},{"ok":2}])"));
  EXPECT_EQ(tests["runs"], Json::parse(R"([{"ok":1},{"ok":2}])"));
  // The counters go on: nothing is handed out twice.
  EXPECT_EQ(tour("status-bar"), Json::parse(R"({"messages":[4,5,6],"decoration":2})"));
  host([](WasmHostState& state) {
    // The field holds the next handle to give, so it is 4 after 1, 2 and 3 were handed out.
    EXPECT_EQ(state.next_scm_handle, 4u);
    // The second message of each round, 2 and then 5, is gone, and its number was not given to a
    // later message.
    EXPECT_EQ(state.status_bar_messages.entries(), (std::deque<std::pair<std::uint64_t, std::string>>{
                                                       {1, "Ready"}, {3, "Done"}, {4, "Ready"}, {6, "Done"}}));
    // Items are keyed by the guest's own id, so two rounds with `s1` leave one item; decoration
    // types get a new number each time, so two rounds leave two.
    ASSERT_EQ(state.status_bar_items.size(), 1u);
    EXPECT_EQ(state.status_bar_items.at("s1").text, "new");
    EXPECT_EQ(state.decoration_types.size(), 2u);
    // The languages group gave out 1 and 2, and the configuration under 1 is no longer held.
    EXPECT_EQ(state.language_configurations.size(), 1u);
    EXPECT_EQ(state.language_configurations.at(2).language_id, "other");
  });
}

TEST_F(HostTour, ProgressAddsIncrementsWithoutClamping) {
  tour("progress");
  host([](WasmHostState& state) {
    ASSERT_EQ(state.progress.size(), 1u);
    // A total of 110 shows that the increments are summed as they come, with no cap at 100.
    EXPECT_EQ(state.progress.at("p1").increment_total, 110.0);
    EXPECT_EQ(state.progress.at("p1").message, "most");
  });
}

TEST_F(HostTour, WindowsDialogsAndPickersAnswerWithoutAUser) {
  LogCapture logs;
  // Every call returns at once: a choice that nobody made comes back as null or an empty list,
  // depending on the function, and opening the external address answers true with a log line.
  EXPECT_EQ(tour("windows"), Json::parse(R"({"focused":true,"external":{"ok":true},"input":"typed",
      "input-empty":null,"picked":["two","three"],"none-picked":[],"open":[],"save":null})"));
  EXPECT_TRUE(logs.has(log::Level::Info, "[wasm-ext] open_external_uri: https://example.com/"));
}

TEST_F(HostTour, CommandsAreNotRecordedAndNoneCanBeRun) {
  LogCapture logs;
  // An unknown command is an error that names it, while a built-in one answers the text `{}`, a
  // string and not an object.
  EXPECT_EQ(tour("commands"), Json::parse(R"({"execute":{"err":"command not implemented: toy.run"},
      "built-in":{"ok":"{}"},"all":[]})"));
  EXPECT_TRUE(logs.has(log::Level::Info, "[wasm-ext] execute_built_in_command: editor.action.formatDocument args=[1]"));
}

TEST_F(HostTour, TheEditorIsTheActiveUriTheRuntimeNamed) {
  // With no active URI the visible editors are an empty array and not a list holding a null.
  auto none = tour("editor");
  EXPECT_EQ(none["uri"], Json());
  EXPECT_EQ(none["visible"], Json::array());
  // The URI is set straight on the host state, so this test does not depend on the editor
  // notification that normally carries it.
  host([](WasmHostState& state) { state.active_editor_uri = "file:///w/a.txt"; });
  LogCapture logs;
  // The language is null because no document with this URI was synced. The edits all answer ok
  // although there is no editor behind them.
  EXPECT_EQ(tour("editor"), Json::parse(R"({"uri":"file:///w/a.txt","language":null,"visible":["file:///w/a.txt"],
      "selection":false,"selections":0,"visible-ranges":0,"view-column":1,
      "results":[{"ok":null},{"ok":null},{"ok":null},{"ok":null},{"ok":null},{"ok":null},{"ok":null},{"ok":null}]})"));
  // The capture began after the first tour, so these are the lines of the second one alone: three
  // of the calls leave a line, the others leave none.
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{"[wasm-ext] insert_snippet in file:///w/a.txt: for ($1) {}",
                                                    "[wasm-ext] show_text_document_at: file:///w/a.txt",
                                                    "[wasm-ext] diff_editor_open: file:///w/a.txt vs "
                                                    "file:///w/b.txt (a vs b)"}));
}

TEST_F(HostTour, LanguagesAreTheFixedNine) {
  // JSON arrays compare element by element, so the order of the nine is fixed as well.
  EXPECT_EQ(tour("languages")["languages"],
            Json::parse(R"(["plaintext","typescript","javascript","rust","python","go","css","html","json"])"));
}

TEST_F(HostTour, SourceControlsShareTheirCounterWithResourceGroups) {
  // One sequence serves two kinds of object here: of the handles 1, 2 and 3, the middle one
  // belongs to a resource group, which is why the second source control is number 3.
  EXPECT_EQ(tour("scm"), Json::parse(R"({"handles":[{"ok":1},{"ok":2},{"ok":3}],
      "input":["","commit message","",""],"groups":{"ok":null}})"));
  host([](WasmHostState& state) {
    ASSERT_EQ(state.source_controls.size(), 1u);  // the first was disposed; groups are not kept
    const auto& hg = state.source_controls.at(3);
    EXPECT_EQ(hg.id, "hg");
    EXPECT_EQ(hg.label, "Hg");
    // A source control without a root keeps no value, which is different from an empty string.
    EXPECT_EQ(hg.root_uri, std::nullopt);
    EXPECT_EQ(hg.count, 7u);
  });
}

TEST_F(HostTour, TasksAndDebuggingRegisterButNeverRun) {
  LogCapture logs;
  // Running a task answers 0, as does starting a debug session below. The registration handles
  // start at 1, so the two cannot be confused.
  EXPECT_EQ(tour("tasks"), Json::parse(R"({"providers":[{"ok":1},{"ok":2}],"execute":{"ok":0},
      "terminate":{"ok":null},"fetched":[0,0]})"));
  EXPECT_EQ(tour("debug"), Json::parse(R"({"descriptors":[{"ok":1},{"ok":2},{"ok":3}],"session":{"ok":0},
      "stop":{"ok":null},"add":{"ok":null},"remove":{"ok":null},"breakpoints":0})"));
  // One capture covers both groups: running, starting and adding breakpoints are logged, while
  // terminating, stopping and removing add no line.
  EXPECT_EQ(logs.texts(),
            (std::vector<std::string>{"[wasm-ext] execute_task: Build", "[wasm-ext] start_debug_session: Launch app",
                                      "[wasm-ext] add_breakpoints: 2 bps"}));
  host([](WasmHostState& state) {
    // Provider 1 has been removed again and 2 stays under its own number; entries are not
    // renumbered.
    EXPECT_EQ(state.task_providers.entries(), (std::map<std::uint64_t, std::string>{{2, "make"}}));
    // Three descriptors got a handle and two are still held, each flattened to one string. An
    // empty argument list leaves nothing after the last colon.
    EXPECT_EQ(state.debug_adapters.entries(),
              (std::map<std::uint64_t, std::string>{{1, "node:node:a,b"}, {2, "node:node:"}}));
  });
}

TEST_F(HostTour, NotebooksAreKeptByHandleAndNoCellRuns) {
  LogCapture logs;
  EXPECT_EQ(tour("notebooks"), Json::parse(R"({"handles":[{"ok":1},{"ok":2}],"close":{"ok":null},"cells":0,
      "output-items":0,"edits":[{"ok":null},{"ok":null},{"ok":null}]})"));
  // Asking for a cell to run leaves this line, with the notebook's handle and the cell's index in
  // brackets, and no output items.
  EXPECT_EQ(logs.texts(), std::vector<std::string>{"[wasm-ext] notebook_execute_cell: handle=2[3]"});
  host([](WasmHostState& state) {
    // Closing notebook 1 removed its entry; the other is still found under 2.
    EXPECT_EQ(state.notebooks.entries(), (std::map<std::uint64_t, std::string>{{2, "file:///w/two.ipynb"}}));
  });
}

TEST_F(HostTour, TestRunsKeepTheirResultsAfterTheirEnd) {
  LogCapture logs;
  EXPECT_EQ(tour("tests"), Json::parse(R"({"controllers":[{"ok":1},{"ok":2}],"add":[{"ok":null},{"ok":null}],
      "runs":[{"ok":1},{"ok":2}]})"));
  // One line for two runs, so run 2 was not ended. The count in the line is 5 while the run holds
  // six entries below: the logged number is not the size of the stored list.
  EXPECT_EQ(logs.texts(), std::vector<std::string>{"[wasm-ext] test run 1 ended: 5 results"});
  host([](WasmHostState& state) {
    // Controller 2 was handed out but is gone; run 2 below exists without a controller of its own.
    ASSERT_EQ(state.test_controllers.size(), 1u);
    const auto& controller = state.test_controllers.at(1);
    EXPECT_EQ(controller.label, "Tests");
    ASSERT_EQ(controller.items.size(), 2u);
    EXPECT_EQ(controller.items[1].id, "b");
    const auto& run = state.test_runs.at(1);
    EXPECT_EQ(run.controller, 1u);
    EXPECT_EQ(run.name, "run 1");
    // Holds the compared fields of a result, with an absent message or duration as nullopt so that
    // it differs from an empty text or 0.
    struct Expected {
      const char* test_id;
      TestState state;
      std::optional<std::string> message;
      std::optional<std::uint64_t> duration_ms;
    };
    // Results are appended in order and not merged by test id, so `a` appears twice, first started
    // and then passed after 12 ms.
    const Expected expected[] = {
        {"a", TestState::Started, std::nullopt, std::nullopt},
        {"a", TestState::Passed, std::nullopt, 12},
        {"b", TestState::Failed, "boom", 30},
        {"c", TestState::Errored, "crash", std::nullopt},
        {"d", TestState::Skipped, std::nullopt, std::nullopt},
        {"e", TestState::Passed, std::nullopt, std::nullopt},
    };
    // This must be an ASSERT: the loop runs to the length of the results and would read past the
    // end of the array if there were more than six.
    ASSERT_EQ(run.results.size(), std::size(expected));
    for (std::size_t i = 0; i < run.results.size(); ++i) {
      EXPECT_EQ(run.results[i].test_id, expected[i].test_id) << i;
      EXPECT_EQ(run.results[i].state, expected[i].state) << i;
      EXPECT_EQ(run.results[i].message, expected[i].message) << i;
      EXPECT_EQ(run.results[i].duration_ms, expected[i].duration_ms) << i;
    }
    // The controller number is stored as given: 42 was never handed out, and the run is created
    // all the same.
    const auto& loose = state.test_runs.at(2);
    EXPECT_EQ(loose.controller, 42u);
    EXPECT_EQ(loose.name, std::nullopt);
  });
}

TEST_F(HostTour, TheEnvironmentAnswersTheInjectedSettingsAndFixedValues) {
  LogCapture logs;
  // The literal is split because a hex escape takes every hex digit after it: joined, `\xac` and
  // `a` would be read as one number too big for a char. The bytes are 2 + 2 + 3 + 1.
  const std::string clipboard =
      "\xc3\xa9\xc3\xa9\xe2\x82\xac"
      "a";  // four characters in eight bytes
  Json env = tour("environment", clipboard);
  std::string data = (dir.path() / "data").string();
  EXPECT_EQ(env["app-name"], "Orbin");
  EXPECT_EQ(env["app-root"], "/opt/orbin");
  EXPECT_EQ(env["language"], "en");
  // The value depends on the machine, so it is compared with the platform's own answer and not
  // with a fixed text.
  EXPECT_EQ(env["machine-id"], platform::host_name());
  EXPECT_EQ(env["shell"], "/bin/zsh");
  EXPECT_EQ(env["remote-name"], Json());
  EXPECT_EQ(env["new-install"], false);
  // Reading answers an empty text, not the clipboard text this test hands to the guest.
  EXPECT_EQ(env["clipboard-read"], Json::parse(R"({"ok":""})"));
  EXPECT_EQ(env["clipboard-write"], Json::parse(R"({"ok":null})"));
  EXPECT_EQ(env["id"], "acme.tools");
  EXPECT_EQ(env["path"], build_paths::wasm_fixtures);
  // The load command was given just an id and a path, so this version is the one used when none is
  // known.
  EXPECT_EQ(env["version"], "0.0.0");
  // The folders are built from the data folder, a fixed part for the kind and the extension's id,
  // so two extensions do not share one.
  EXPECT_EQ(env["global-storage"], data + "/orbin/global-storage/acme.tools");
  EXPECT_EQ(env["workspace-storage"], data + "/orbin/workspace-storage/acme.tools");
  EXPECT_EQ(env["log-path"], data + "/orbin/logs/acme.tools");
  EXPECT_FALSE(std::filesystem::exists(data));  // named, never made
  EXPECT_EQ(env["active"], false);
  EXPECT_EQ(env["exports"], Json());
  // The shape of a random UUID in lower case: the third group starts with 4, for the version, and
  // the fourth with 8, 9, a or b, for the variant.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // Both ids come from one run of the group; that they differ shows the id is made anew for each
  // request and not once per session.
  auto first = env["session-ids"][0].get<std::string>(), second = env["session-ids"][1].get<std::string>();
  EXPECT_TRUE(std::regex_match(first, uuid)) << first;
  EXPECT_NE(first, second);
  // The count is 4, the characters, and not 8, the bytes. The line gives the length without the
  // text, and nothing else in this group logs.
  EXPECT_EQ(logs.texts(), std::vector<std::string>{"[wasm-ext] clipboard write: 4 chars"});
}

TEST_F(HostTour, TelemetryIsADebugLineOnly) {
  LogCapture logs;
  EXPECT_EQ(tour("telemetry"), Json());
  // The properties are written into the line as a list of quoted pairs, so the size shows up as
  // the text "3".
  EXPECT_TRUE(logs.has(log::Level::Debug, R"([wasm-ext][telemetry] opened: [("kind", "file"), ("size", "3")])"));
}

TEST(HostEnvironment, WithoutADataFolderOrShellThePathsAreEmpty) {
  // Built directly, with no runtime or guest, because default settings are all that matters here.
  WasmHostState state({"acme.tools", "", "1.0"}, HostSettings{});
  // Without a data folder the answer is an empty string and not a relative path, which would point
  // into whatever folder the process runs in.
  EXPECT_EQ(state.get_extension_global_storage_path(), "");
  EXPECT_EQ(state.get_extension_log_path(), "");
  EXPECT_EQ(state.env_app_root(), "");
  // A missing shell is no value at all, unlike the missing app root, which is an empty string.
  EXPECT_EQ(state.env_shell(), std::nullopt);
}

// Byte lists and error texts cross the canonical ABI between a real extension and the real
// host state: the driver reads a file of the workspace and is refused a path outside it.
TEST(HostFileAbi, BytesAndRefusalsReachTheExtension) {
  testing::TempDir dir;
  // The length is given because the content starts with a zero byte; without it the string would
  // end there and the file would be empty.
  std::string file = dir.write("ws/data.bin", std::string("\x00\xff\n", 3));
  auto created = WasmExtensionRuntime::create();
  ASSERT_TRUE(created);
  auto runtime = *created;
  // The folder is set before the extension is loaded, so the driver starts out with it as its
  // workspace.
  runtime->locked([&](WasmExtensionRuntime::Tables& tables) { tables.workspace_folders = {dir.at("ws")}; });
  ASSERT_TRUE(runtime->load_extension(fixture_manifest("driver")));
  auto drive = [&](const std::string& function, const std::string& args) {
    return runtime->locked([&](WasmExtensionRuntime::Tables& tables) {
      auto& driver = tables.extensions.at("driver");
      auto answer = call_execute_command(driver.bindings, driver.context(), function, args);
      // Both kinds of failure become the same word, since the errors this test is after arrive
      // inside the guest's JSON answer and not as a failed call.
      return answer && *answer ? Json::parse(**answer) : Json("failed");
    });
  };
  // The three bytes arrive as 0, 255 and 10: the list is not treated as text, where the first
  // could end it and the second is not valid UTF-8.
  EXPECT_EQ(drive("read-file-bytes", file), Json::parse(R"({"ok":[0,255,10]})"));
  // This path is inside the workspace, so the error is the file system's own. The raw string needs
  // the delimiter `j` because the message holds a parenthesis followed by a quote, which would end
  // a plain one.
  EXPECT_EQ(drive("read-file-bytes", dir.at("ws/missing")),
            Json::parse(R"j({"err":"No such file or directory (os error 2)"})j"));
  EXPECT_EQ(drive("write-file-bytes", ""), Json::parse(R"({"err":"access denied: path is outside workspace"})"));
  // The listing comes after the failed read and the refused write, and its single entry shows that
  // neither left a file in this folder.
  auto listed = drive("list-dir-with-types", dir.at("ws"));
  EXPECT_EQ(listed, Json::parse(R"({"ok":[["data.bin",1]]})"));
}

}  // namespace
}  // namespace orbin::wasm
