// Extensions written in C against the world's bindings, run in wasmtime: the host-call driver
// sends rich values into host functions and echoes what they answer as JSON; the provider
// answers every export the host calls with fixed values.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/loaded_extension.hpp"
#include "wasm/recording_host_api.hpp"

namespace orbin::wasm {
namespace {

// Records every call like the plain fake, and answers the functions whose results travel back
// to the extension with rich values.
class AnsweringHost : public RecordingHostApi {
 public:
  // Each override passes its arguments to the base class first, so the call is recorded before the
  // answer is built. Dropping that line would leave host.calls without the entry the tests compare
  // against. Parameters are taken by value, so the base gets its own copy and path can still be
  // read afterwards.
  WitResult<FileInfo> stat_file(std::string path) override {
    RecordingHostApi::stat_file(path);
    // One path fails and every other succeeds, so the caller picks the result's arm by its
    // argument alone.
    if (path == "/missing") return tl::unexpected(std::string("No such file or directory (os error 2)"));
    // The values sit where a narrower or signed conversion would show: the size is
    // 18446744073709551615, too big for a signed 64-bit integer or an exact double, and the ctime
    // does not fit in 32 bits. The zero mtime must come back as 0, not as null.
    return FileInfo{2, std::numeric_limits<std::uint64_t>::max(), 1'700'000'000'000, 0};
  }
  WitResult<std::vector<std::pair<std::string, std::uint32_t>>> list_dir_with_types(std::string path) override {
    RecordingHostApi::list_dir_with_types(path);
    // The last entry has an empty name and type 0, which must survive as ["",0] rather than being
    // dropped or turned into null.
    return std::vector<std::pair<std::string, std::uint32_t>>{{"a.txt", 1}, {"sub", 2}, {"", 0}};
  }
  std::optional<Range> get_active_text_editor_selection() override {
    RecordingHostApi::get_active_text_editor_selection();
    // Read at the moment of the call, so a test changes the answer by assigning the field between
    // two commands.
    return selection;
  }
  std::vector<Task> fetch_tasks(std::optional<std::string> task_type) override {
    RecordingHostApi::fetch_tasks(task_type);
    // An absent type gives an empty list, while a present one is echoed below as the first task's
    // source. With "make" the argument therefore makes the whole trip into the host and back.
    if (!task_type) return {};
    // The first task fills every optional field and the second leaves them empty. The second also
    // has empty strings for its name and source, so a conversion that confuses "" with an absent
    // value is caught.
    return {Task{"t1", "Build", *task_type, "all", true, TaskKind::Custom, "make", {"-j", "4"}},
            Task{"t2", "", "", std::nullopt, false, TaskKind::Shell, std::nullopt, {}}};
  }
  std::vector<NotebookCell> notebook_get_cells(std::uint64_t notebook) override {
    RecordingHostApi::notebook_get_cells(notebook);
    // The notebook number is only recorded and does not affect the cells. The second cell carries
    // a line break in its text and a metadata pair with an empty value, both of which must reach
    // the JSON intact.
    return {NotebookCell{0, NotebookCellKind::Markup, "markdown", "# Title", {}},
            NotebookCell{1, NotebookCellKind::Code, "python", "print(1)\n", {{"collapsed", "false"}, {"k", ""}}}};
  }
  WitResult<NotebookCellOutput> notebook_execute_cell(std::uint64_t notebook, std::uint32_t cell_index) override {
    RecordingHostApi::notebook_execute_cell(notebook, cell_index);
    // The output data is a byte list, not text: '1' and a newline come back as [49,10]. The second
    // item has no bytes and must still appear, with an empty list.
    return NotebookCellOutput{{{"text/plain", {'1', '\n'}}, {"application/octet-stream", {}}}};
  }
  WitResult<std::vector<std::uint8_t>> read_file_bytes(std::string path) override {
    RecordingHostApi::read_file_bytes(path);
    if (path == "/missing") return tl::unexpected(std::string("not found"));
    // 0 and 255 show that the content travels as raw bytes: a zero would end a C string, and 255
    // never occurs in valid UTF-8.
    return std::vector<std::uint8_t>{0, 255, 10};
  }
  std::vector<std::pair<std::string, std::string>> get_configuration_section(std::string section) override {
    RecordingHostApi::get_configuration_section(section);
    // The second pair holds a quote in its key and a backslash in its value, so the driver has to
    // escape both for its JSON to parse back to the same text.
    return {{"tabSize", "4"}, {"quote \"", "back\\slash"}};
  }
  std::vector<SourceBreakpoint> get_breakpoints() override {
    RecordingHostApi::get_breakpoints();
    return {SourceBreakpoint{Breakpoint{"b1", true, std::nullopt, std::nullopt, std::nullopt}, "file:///a.js", 3,
                             std::nullopt},
            SourceBreakpoint{Breakpoint{"b2", false, "x", "2", "hit"}, "file:///b.js", 0, 7}};
  }
  WindowFocusState get_window_state() override {
    RecordingHostApi::get_window_state();
    // The throw comes after the recording, so a test can tell a call that failed inside the host
    // from one that never arrived.
    if (fail_window_state) throw std::runtime_error("window state unavailable");
    return {true};
  }
  std::vector<QuickPickItem> show_quick_pick(std::vector<QuickPickItem> items, QuickPickOptions options) override {
    RecordingHostApi::show_quick_pick(items, options);
    // Answers with the second item it was sent, so the reply shows that the list arrived in order.
    // The bounds-checked at() throws if fewer than two items come in.
    return {items.at(1)};
  }

  // Empty by default, which the extension sees as none.
  std::optional<Range> selection;
  // Makes get_window_state throw once a test sets it; it stays set for the rest of that test.
  bool fail_window_state = false;
};

// GoogleTest builds a new fixture object for each test, so recorded calls, the selection and the
// failure flag do not carry over from one test to the next. Extensions loaded by a test are locals
// of its body and are gone before the host and the runtime are destroyed.
class Guests : public ::testing::Test {
 protected:
  // A fatal assertion here keeps GoogleTest from running the test body, so load() can dereference
  // the runtime without checking it.
  void SetUp() override {
    auto created = WasmExtensionRuntime::create();
    ASSERT_TRUE(created) << created.error();
    runtime = *created;
  }

  // Uses EXPECT_TRUE because the ASSERT macros return without a value and cannot be used in a
  // function that returns one. A failed load marks the test as failed, prints the error, and hands
  // back a default-constructed extension.
  LoadedExtension load(const std::string& name) {
    auto loaded = load_extension(*runtime, name, host);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? std::move(*loaded) : LoadedExtension{};
  }

  // Every extension loaded in a test shares this host, so their calls land in one list. It is
  // declared before the runtime and is therefore destroyed after it.
  AnsweringHost host;
  std::shared_ptr<WasmExtensionRuntime> runtime;
};

// Runs one driver command; answers its JSON, or the call failure's text as a JSON string.
Json drive(const LoadedExtension& driver, const std::string& function, const std::string& args = "") {
  // The answer has two layers: the outer one says whether the call into the extension completed,
  // the inner one whether the command itself succeeded. The differing prefixes below keep the two
  // failures apart when a comparison fails.
  auto answer = call_execute_command(driver.bindings, driver.context(), function, args);
  if (!answer) return Json("call failure: " + answer.error().message);
  if (!*answer) return Json("error: " + answer->error());
  // The first star unwraps the call, the second the command's own result, leaving the JSON text
  // the driver wrote.
  return Json::parse(**answer);
}

// Each command makes the driver build a value inside the guest and pass it to one host function.
// The recorder's text for that call is compared as a whole, so a swapped field, a lost optional or
// a wrong enum case shows up as a text difference. The JSON answer is checked as well, to cover
// the way back.
TEST_F(Guests, RichValuesReachTheHostExactlyAsSent) {
  auto driver = load("driver");
  struct Case {
    const char* function;
    const char* args;
    // An owning string, unlike the fields before it, because some expected calls are joined
    // together from the render texts below.
    std::string call;
    // A bare nullptr is expected where the driver answers null, and {"ok": null} where a host
    // function returns a result whose success carries no payload.
    Json answer;
  };
  // Here "before" is partly filled, while "after" is present with every field none. That differs
  // from "after: none" in the next text, so an optional record cannot be confused with a record of
  // empty optionals.
  const std::string full_render =
      "{background-color: \"#101010\", outline-color: none, outline-style: none, outline-width: none, border-color: "
      "none, border-radius: \"2px\", border-spacing: none, border-style: none, border-width: none, font-style: none, "
      "font-weight: none, text-decoration: none, cursor: none, color: none, letter-spacing: none, gutter-icon-path: "
      "none, gutter-icon-size: none, overview-ruler-color: \"red\", before: {content-text: \"<\", color: none, "
      "background-color: none, margin: \"0 1px\", width: none, height: none}, after: {content-text: none, color: none, "
      "background-color: none, margin: none, width: none, height: none}}";
  const std::string empty_render =
      "{background-color: none, outline-color: none, outline-style: none, outline-width: none, border-color: none, "
      "border-radius: none, border-spacing: none, border-style: none, border-width: none, font-style: none, "
      "font-weight: none, text-decoration: none, cursor: none, color: none, letter-spacing: none, gutter-icon-path: "
      "none, gutter-icon-size: none, overview-ruler-color: none, before: none, after: none}";
  // The args text selects a variant inside the driver, such as "empty" or "full", and does not
  // appear in the recorded call. Several rows aim at edges: the bytes 127 and 128 lie on both
  // sides of the signed limit, the priority is negative, and an empty list stands next to a filled
  // one. The quick pick row answers with item "two" because AnsweringHost returns the second item.
  const Case cases[] = {
      {"apply-workspace-edit-entries",
       "",
       "apply-workspace-edit-entries([{kind: rename-file, uri: \"file:///w/old.txt\", new-uri: \"file:///w/new.txt\", "
       "edits: [{range: {start: {line: 1, character: 2}, end: {line: 3, character: 4}}, new-text: \"new text\"}], "
       "create-options: {overwrite: true, ignore-if-exists: false}, delete-options: {recursive: false, "
       "ignore-if-not-exists: true}, rename-options: {overwrite: false, ignore-if-exists: true}}, {kind: text-edit, "
       "uri: \"file:///w/empty.txt\", new-uri: none, edits: [], create-options: none, delete-options: none, "
       "rename-options: none}])",
       {{"ok", false}}},
      {"register-language-configuration",
       "empty",
       "register-language-configuration({language-id: \"toy\", comments: none, brackets: [], word-pattern: none, "
       "indent-rules: none, on-enter-rules: []})",
       {{"ok", 0}}},
      {"register-language-configuration",
       "full",
       "register-language-configuration({language-id: \"toy\", comments: {line: \"//\", block-start: \"/*\", "
       "block-end: \"*/\"}, brackets: [{open: \"(\", close: \")\"}, {open: \"{\", close: \"}\"}], word-pattern: "
       "\"\\w+\", indent-rules: {increase-indent-pattern: \"\\{$\", decrease-indent-pattern: \"^\\}\"}, "
       "on-enter-rules: [{before-text: \"^\\s*//\", after-text: none, action-indent-action: 1, action-append-text: "
       "\"// \", action-remove-text: none}]})",
       {{"ok", 0}}},
      {"create-decoration-type", "empty", "create-decoration-type(" + empty_render + ")", 0},
      {"create-decoration-type", "full", "create-decoration-type(" + full_render + ")", 0},
      {"set-decorations",
       "",
       "set-decorations(\"file:///w/a.txt\", 7, [{range: {start: {line: 0, character: 0}, end: {line: 0, character: "
       "5}}, hover-message: none, render-options: none}, {range: {start: {line: 2, character: 1}, end: {line: 2, "
       "character: 3}}, hover-message: \"hover\", render-options: " +
           full_render + "}])",
       {{"ok", nullptr}}},
      {"scm-set-resource-groups",
       "valid",
       "scm-set-resource-groups(3, [(\"changes\", [{uri: \"file:///w/a.txt\", state: conflicting, decorations: "
       "{strikethrough: true, faded: false, tooltip: \"merge\", color: none, badge: \"!\"}}, {uri: "
       "\"file:///w/b.txt\", state: index-added, decorations: none}]), (\"staged\", [])])",
       {{"ok", nullptr}}},
      {"start-debug-session",
       "",
       "start-debug-session({name: \"Launch\", request-type: \"launch\", debug-type: \"node\", args: [\"--port\", "
       "\"9229\"], env: [(\"A\", \"1\"), (\"EMPTY\", \"\")], program: \"main.js\", stop-at-entry: true})",
       {{"ok", 0}}},
      {"execute-task",
       "",
       "execute-task({id: \"build\", name: \"Build\", source: \"make\", detail: none, is-background: true, kind: "
       "process, command: \"make\", args: [\"-j4\"]})",
       {{"ok", 0}}},
      {"add-breakpoints",
       "",
       "add-breakpoints([{bp: {id: \"b1\", enabled: true, condition: none, hit-condition: none, log-message: none}, "
       "uri: \"file:///w/a.js\", line: 10, character: none}, {bp: {id: \"b2\", enabled: false, condition: \"x > 1\", "
       "hit-condition: \"3\", log-message: \"x={x}\"}, uri: \"file:///w/b.js\", line: 0, character: 4}])",
       {{"ok", nullptr}}},
      {"publish-diagnostics", "",
       "publish-diagnostics(\"file:///w/a.txt\", [{range: {start: {line: 0, character: 1}, end: {line: 0, "
       "character: 2}}, message: \"unused\", severity: hint, source: none, code: none}, {range: {start: {line: 3, "
       "character: 0}, end: {line: 4, character: 0}}, message: \"broken\", severity: error, source: \"toy\", code: "
       "\"E1\"}])",
       nullptr},
      {"write-file-bytes", "", "write-file-bytes(\"/w/data.bin\", [0, 1, 127, 128, 255])", {{"ok", nullptr}}},
      {"show-info-message", "valid", "show-info-message(\"hello\")", nullptr},
      {"set-status-bar-item", "",
       "set-status-bar-item({id: \"status\", text: \"$(sync) Ready\", tooltip: none, command: \"toy.refresh\", "
       "alignment: 2, priority: -5})",
       nullptr},
      {"show-quick-pick", "",
       "show-quick-pick([{label: \"one\", description: \"first\", detail: none, picked: true, always-show: false}, "
       "{label: \"two\", description: none, detail: \"second\", picked: false, always-show: true}], {title: \"Pick\", "
       "placeholder: none, can-pick-many: true, ignore-focus-out: false, match-on-description: true, "
       "match-on-detail: false})",
       Json::parse(R"([{"label":"two","description":null,"detail":"second","picked":false,"always-show":true}])")},
  };
  for (const auto& c : cases) {
    // The list only grows, so without this the second case would still hold the first case's call
    // and fail.
    host.calls.clear();
    EXPECT_EQ(drive(driver, c.function, c.args), c.answer) << c.function << " " << c.args;
    // Comparing with a one-element list also proves that the command called the host once and
    // nothing else. The args are printed too, since some functions appear in two rows.
    EXPECT_EQ(host.calls, std::vector<std::string>{c.call}) << c.function << " " << c.args;
  }

  // Kept out of the table because this one command makes two host calls, while each row expects
  // one. The second call leaves both optionals absent, and 0.25 has an exact binary form, so its
  // text is stable.
  host.calls.clear();
  EXPECT_EQ(drive(driver, "report-progress"), nullptr);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"report-progress(\"p1\", 0.25, \"a quarter\")",
                                                  "report-progress(\"p1\", none, none)"}));
}

// Covers the opposite direction: the answers come from AnsweringHost, the driver writes them as
// JSON, and the result is compared with a literal. The recorded call is still checked, which shows
// that the driver's args reached the host with the right type, for example "9" as the number 9.
TEST_F(Guests, HostAnswersReachTheExtensionExactly) {
  auto driver = load("driver");
  struct Case {
    const char* function;
    const char* args;
    const char* call;
    const char* answer;
  };
  // The missing-file row uses the raw string delimiter j because its text contains a closing
  // parenthesis followed by a quote, which would end a plain raw string early. An empty args text
  // reaches fetch-tasks as none, not as an empty string.
  const Case cases[] = {
      {"stat-file", "/w/a.txt", "stat-file(\"/w/a.txt\")",
       R"({"ok":{"file-type":2,"size":18446744073709551615,"ctime":1700000000000,"mtime":0}})"},
      {"stat-file", "/missing", "stat-file(\"/missing\")", R"j({"err":"No such file or directory (os error 2)"})j"},
      {"list-dir-with-types", "/w", "list-dir-with-types(\"/w\")", R"({"ok":[["a.txt",1],["sub",2],["",0]]})"},
      {"get-active-text-editor-selection", "", "get-active-text-editor-selection()", "null"},
      {"fetch-tasks", "", "fetch-tasks(none)", "[]"},
      {"fetch-tasks", "make", "fetch-tasks(\"make\")",
       R"([{"id":"t1","name":"Build","source":"make","detail":"all","is-background":true,"kind":"custom",)"
       R"("command":"make","args":["-j","4"]},{"id":"t2","name":"","source":"","detail":null,"is-background":false,)"
       R"("kind":"shell","command":null,"args":[]}])"},
      {"notebook-get-cells", "9", "notebook-get-cells(9)",
       R"([{"index":0,"kind":"markup","language-id":"markdown","value":"# Title","metadata":[]},)"
       R"({"index":1,"kind":"code","language-id":"python","value":"print(1)\n","metadata":[["collapsed","false"],)"
       R"(["k",""]]}])"},
      {"notebook-execute-cell", "", "notebook-execute-cell(1, 2)",
       R"({"ok":{"items":[{"mime":"text/plain","data":[49,10]},{"mime":"application/octet-stream","data":[]}]}})"},
      {"read-file-bytes", "/w/b", "read-file-bytes(\"/w/b\")", R"({"ok":[0,255,10]})"},
      {"read-file-bytes", "/missing", "read-file-bytes(\"/missing\")", R"({"err":"not found"})"},
      {"get-configuration-section", "editor", "get-configuration-section(\"editor\")",
       R"([["tabSize","4"],["quote \"","back\\slash"]])"},
      {"get-breakpoints", "", "get-breakpoints()",
       R"([{"bp":{"id":"b1","enabled":true,"condition":null,"hit-condition":null,"log-message":null},)"
       R"("uri":"file:///a.js","line":3,"character":null},{"bp":{"id":"b2","enabled":false,"condition":"x",)"
       R"("hit-condition":"2","log-message":"hit"},"uri":"file:///b.js","line":0,"character":7}])"},
      {"get-window-state", "", "get-window-state()", R"({"focused":true})"},
  };
  for (const auto& c : cases) {
    host.calls.clear();
    // Both sides are parsed values, so spacing in the driver's output does not matter.
    EXPECT_EQ(drive(driver, c.function, c.args), Json::parse(c.answer)) << c.function << " " << c.args;
    EXPECT_EQ(host.calls, std::vector<std::string>{c.call}) << c.function << " " << c.args;
  }

  // Set only after the table has run, because its selection row expects null. The end line is the
  // largest 32-bit unsigned value and would turn into -1 if it passed through a signed 32-bit
  // integer.
  host.selection = Range{{4, 0}, {4294967295u, 7}};
  EXPECT_EQ(drive(driver, "get-active-text-editor-selection"),
            Json::parse(R"({"start":{"line":4,"character":0},"end":{"line":4294967295,"character":7}})"));
  // An unknown name is reported by the driver as its own error, so the text carries the "error: "
  // prefix and not "call failure: ".
  EXPECT_EQ(drive(driver, "no-such-function"), Json("error: unknown host function no-such-function"));
}

// Arguments the host cannot read trap the extension's call before any host code runs; the
// trapped instance then refuses every call.
TEST_F(Guests, UnreadableArgumentsTrapWithoutReachingTheHost) {
  struct Case {
    const char* function;
    const char* args;
    const char* error;
  };
  // The first message places the bad byte at index 3, after three readable ones. In the second,
  // the range [0..12) allows 0 to 11, which makes 12 the first value out of range.
  const Case cases[] = {
      {"show-info-message", "invalid-utf8", "error while executing: invalid utf-8 sequence of 1 bytes from index 3"},
      {"scm-set-resource-groups", "status-12", "error while executing: discriminant 12 out of range [0..12)"},
  };
  for (const auto& c : cases) {
    // Loaded anew for each case, since the instance trapped by the previous case can no longer be
    // called.
    auto driver = load("driver");
    host.calls.clear();
    // Calls the binding directly instead of through drive(), which would fold the failure into a
    // JSON string and hide which layer it came from.
    auto failed = call_execute_command(driver.bindings, driver.context(), c.function, c.args);
    // Must be fatal, because the next line reads error(), which exists only when the call failed.
    ASSERT_FALSE(failed) << c.function;
    EXPECT_EQ(failed.error().message, c.error);
    // An empty list proves that the arguments were rejected while being read, before the host
    // function ran.
    EXPECT_TRUE(host.calls.empty()) << c.function;
    // This command takes no arguments and succeeds on a working instance, so its failure here can
    // only come from the earlier trap.
    auto after = call_execute_command(driver.bindings, driver.context(), "get-window-state", "");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "wasm trap: cannot enter component instance");
  }
}

// A host operation that throws never unwinds into wasmtime: the extension's call traps with the
// exception's text.
TEST_F(Guests, AHostOperationThatThrowsTrapsTheCall) {
  auto driver = load("driver");
  host.fail_window_state = true;
  auto failed = call_execute_command(driver.bindings, driver.context(), "get-window-state", "");
  ASSERT_FALSE(failed);
  // The exception's what() text follows wasmtime's prefix unchanged.
  EXPECT_EQ(failed.error().message, "error while executing: window state unavailable");
  // The call is recorded although it failed, which places the trap inside the host operation,
  // unlike the unreadable arguments above.
  EXPECT_EQ(host.calls, std::vector<std::string>{"get-window-state()"});
}

// Each wrapper is called with known arguments and its converted answer compared with a whole
// value. Many of the provider's answers repeat parts of the request, so one comparison checks the
// arguments going in as well as the result coming out. The expected values must stay in step with
// the provider extension.
TEST_F(Guests, EveryCalledExportAnswersThroughItsWrapper) {
  auto p = load("provider");
  auto* cx = p.context();
  const auto& b = p.bindings;
  TextDocument doc{"file:///w/main.toy", "toy", 7};
  Position pos{3, 5};
  // The one-character range that starts at pos, from 3:5 to 3:6. Several answers below repeat it,
  // which shows that the position reached the extension.
  Range at_pos{{3, 5}, {3, 6}};
  // Shortens the expected ranges: start line and character, then end line and character.
  auto r = [](std::uint32_t l1, std::uint32_t c1, std::uint32_t l2, std::uint32_t c2) {
    return Range{{l1, c1}, {l2, c2}};
  };

  auto activated = call_activate(b, cx);
  // Checks both layers: the call completed, and the extension's own answer was positive.
  ASSERT_TRUE(activated && *activated);
  EXPECT_EQ(call_get_name(b, cx).value(), "provider");
  EXPECT_EQ(call_get_display_name(b, cx).value(), "Provider Extension");
  EXPECT_EQ(call_get_version(b, cx).value(), "0.3.1");
  EXPECT_EQ(call_get_publisher(b, cx).value(), "orbin-tests");
  EXPECT_EQ(call_get_activation_events(b, cx).value(),
            (std::vector<std::string>{"onLanguage:toy", "onCommand:toy.run"}));
  EXPECT_EQ(call_get_commands(b, cx).value(), (std::vector<CommandInfo>{{"toy.run", "Run"}, {"toy.stop", ""}}));
  EXPECT_EQ(call_get_semantic_tokens_legend(b, cx).value(), (SemanticTokensLegend{{"keyword", "string"}, {}}));
  EXPECT_EQ(call_get_languages(b, cx).value(), (std::vector<std::string>{"toy"}));

  // The first item takes its label from the document's address, and the second leaves all its
  // optional fields empty.
  EXPECT_EQ(call_provide_completion(b, cx, doc, pos).value(),
            (CompletionList{{CompletionItem{"file:///w/main.toy", 3, "toy", "docs", "ins", "0", "f"},
                             CompletionItem{"bare", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                            std::nullopt, std::nullopt}},
                            true}));
  // The position selects the answer: 0:0 gives no hover at all, 1:0 a hover with no contents and
  // no range, and 3:5 a full one. The first two must stay distinct.
  EXPECT_EQ(call_provide_hover(b, cx, doc, Position{0, 0}).value(), std::nullopt);
  EXPECT_EQ(call_provide_hover(b, cx, doc, Position{1, 0}).value(), (Hover{{}, std::nullopt}));
  EXPECT_EQ(call_provide_hover(b, cx, doc, pos).value(), (Hover{{"file:///w/main.toy", "toy"}, at_pos}));
  EXPECT_EQ(call_provide_definition(b, cx, doc, pos).value(), (std::vector<Location>{{doc.uri, at_pos}}));
  EXPECT_EQ(call_provide_type_definition(b, cx, doc, pos).value(), std::vector<Location>{});
  EXPECT_EQ(call_provide_implementation(b, cx, doc, pos).value(),
            (std::vector<Location>{{"file:///impl/a.toy", r(1, 0, 1, 4)}, {"file:///impl/b.toy", r(2, 0, 2, 4)}}));
  EXPECT_EQ(call_provide_declaration(b, cx, doc, pos).value(), (std::vector<Location>{{doc.uri, r(0, 0, 0, 1)}}));
  EXPECT_EQ(call_provide_references(b, cx, doc, pos).value(),
            (std::vector<Location>{{doc.uri, at_pos}, {"file:///other.toy", r(5, 5, 5, 6)}}));
  EXPECT_EQ(call_provide_document_symbols(b, cx, doc).value(),
            (std::vector<DocumentSymbol>{{"main", std::nullopt, 12, r(0, 0, 9, 1), r(0, 4, 0, 8)},
                                         {"helper", "()", 6, r(10, 0, 12, 1), r(10, 4, 10, 10)}}));
  // The query comes back as the symbol's name.
  EXPECT_EQ(call_provide_workspace_symbols(b, cx, "needle").value(),
            (std::vector<DocumentSymbol>{{"needle", "workspace", 5, Range{}, Range{}}}));

  // The two diagnostics mirror each other: the first has a code but no source, the second a source
  // but no code. They are sent as an argument and expected back inside the "Fix" action, so they
  // cross the boundary in both directions.
  std::vector<Diagnostic> diagnostics{{r(1, 0, 1, 3), "unused", DiagnosticSeverity::Hint, std::nullopt, "W1"},
                                      {r(2, 0, 2, 1), "bad", DiagnosticSeverity::Error, "toy", std::nullopt}};
  EXPECT_EQ(
      call_provide_code_actions(b, cx, doc, r(1, 0, 2, 1), diagnostics).value(),
      (std::vector<CodeAction>{{"", std::nullopt, {}, false, std::nullopt},
                               {"Fix", "quickfix", diagnostics, true,
                                WorkspaceEdit{{TextDocumentEdit{doc.uri, {TextEdit{r(1, 0, 2, 1), "fixed"}}}}}}}));
  EXPECT_EQ(call_provide_code_lenses(b, cx, doc).value(),
            (std::vector<CodeLens>{{r(0, 0, 0, 4), std::nullopt, std::nullopt}, {r(1, 0, 1, 4), "toy.run", "Run"}}));
  // The size and the flag are both visible in the edit: size 3 with spaces gives three spaces, and
  // the same size without them gives one tab.
  EXPECT_EQ(call_provide_formatting(b, cx, doc, 3, true).value(), (std::vector<TextEdit>{{Range{}, "   "}}));
  EXPECT_EQ(call_provide_formatting(b, cx, doc, 3, false).value(), (std::vector<TextEdit>{{Range{}, "\t"}}));
  EXPECT_EQ(call_provide_range_formatting(b, cx, doc, r(4, 1, 6, 2), 2, true).value(),
            (std::vector<TextEdit>{{r(4, 1, 6, 2), "formatted"}}));
  EXPECT_EQ(call_provide_signature_help(b, cx, doc, pos).value(),
            (SignatureHelp{{SignatureInformation{"f(a, b)", "f", {{"a", std::nullopt}, {"b", "second"}}}}, 0, 5}));
  EXPECT_EQ(call_provide_document_highlights(b, cx, doc, pos).value(),
            (std::vector<DocumentHighlight>{{at_pos, 1}, {r(2, 0, 2, 3), 2}}));
  // An empty new name makes the provider answer with no edit, which covers the absent case of the
  // optional result.
  EXPECT_EQ(call_provide_rename(b, cx, doc, pos, "").value(), std::nullopt);
  EXPECT_EQ(call_provide_rename(b, cx, doc, pos, "renamed").value(),
            (WorkspaceEdit{{TextDocumentEdit{doc.uri, {TextEdit{at_pos, "renamed"}}}}}));
  EXPECT_EQ(call_provide_folding_ranges(b, cx, doc).value(),
            (std::vector<FoldingRange>{{0, 9, std::nullopt}, {2, 4, 1}}));
  // The hint is placed at the end of the requested range, 8:9, so the answer depends on the
  // argument.
  EXPECT_EQ(call_provide_inlay_hints(b, cx, doc, r(0, 0, 8, 9)).value(),
            (std::vector<InlayHint>{{Position{8, 9}, ": toy", 1, true, false}}));
  EXPECT_EQ(call_provide_document_links(b, cx, doc).value(),
            (std::vector<DocumentLink>{{r(0, 0, 0, 5), std::nullopt}, {r(1, 0, 1, 5), "https://example.com/"}}));
  // Each position comes back as a one-character range in the same order, and the next check sends
  // an empty list to cover zero elements.
  EXPECT_EQ(call_provide_selection_ranges(b, cx, doc, {Position{1, 1}, Position{2, 2}}).value(),
            (std::vector<SelectionRange>{{r(1, 1, 1, 2)}, {r(2, 2, 2, 3)}}));
  EXPECT_EQ(call_provide_selection_ranges(b, cx, doc, {}).value(), std::vector<SelectionRange>{});
  EXPECT_EQ(call_provide_semantic_tokens(b, cx, doc).value(), (SemanticTokens{{0, 0, 4, 1, 0}, "r1"}));
  // The channel values 1.0, 0.5, 0.25 and 0.0 are exact in binary, so comparing them for equality
  // is reliable.
  EXPECT_EQ(call_provide_document_colors(b, cx, doc).value(),
            (std::vector<ColorInformation>{{r(0, 0, 0, 7), 1.0, 0.5, 0.25, 0.0}}));

  // The extension's own error is a value, not a call failure.
  EXPECT_EQ(call_execute_command(b, cx, "toy.run", "{\"a\":1}").value(),
            WitResult<std::string>("ran toy.run with {\"a\":1}"));
  // value() still succeeds, because only the inner result holds the error; its text is the args
  // string.
  EXPECT_EQ(call_execute_command(b, cx, "fail", "why").value(),
            WitResult<std::string>(tl::unexpected(std::string("why"))));

  // The notifications return nothing to compare, so the provider logs what it received and the
  // recorded log lines are checked instead. Clearing first leaves only their lines in the list.
  host.calls.clear();
  ASSERT_TRUE(call_on_document_opened(b, cx, doc));
  // The second edit has a default range and empty text, logged as [0:0-0:0 ''], so an empty edit
  // is kept and not skipped.
  ASSERT_TRUE(call_on_document_changed(b, cx, doc, {TextEdit{r(0, 1, 0, 2), "x"}, TextEdit{Range{}, ""}}));
  ASSERT_TRUE(call_on_document_saved(b, cx, doc, 2));
  ASSERT_TRUE(call_on_document_closed(b, cx, doc));
  ASSERT_TRUE(call_on_configuration_changed(b, cx, "editor"));
  ASSERT_TRUE(call_on_active_editor_changed(b, cx, doc.uri));
  ASSERT_TRUE(call_on_active_editor_changed(b, cx, std::nullopt));
  ASSERT_TRUE(call_deactivate(b, cx));
  // Eight calls give seven lines, because deactivating logs nothing. The list also fixes the
  // order, and v7 in the document lines is the version set at the top of the test.
  EXPECT_EQ(host.calls, (std::vector<std::string>{
                            "log-info(\"opened file:///w/main.toy toy v7\")",
                            "log-info(\"changed file:///w/main.toy toy v7 [0:1-0:2 'x'] [0:0-0:0 '']\")",
                            "log-info(\"saved file:///w/main.toy toy v7 reason 2\")",
                            "log-info(\"closed file:///w/main.toy toy v7\")",
                            "log-info(\"configuration editor\")",
                            "log-info(\"active file:///w/main.toy\")",
                            "log-info(\"active none\")",
                        }));
}

}  // namespace
}  // namespace orbin::wasm
