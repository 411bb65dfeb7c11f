// Real extension components (built from the WIT at build time) instantiated and called in wasmtime.
#include "wasm/instantiate.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/loaded_extension.hpp"
#include "wasm/host_binding.hpp"
#include "wasm/recording_host_api.hpp"

namespace orbin::wasm {
namespace {

// One extension: its host state (the store data), store and bindings.
struct Loaded {
  // The store's data refers to this object, so it must outlive the store: it is declared first and
  // so destroyed last. For the same reason a Loaded has to stay where it is once load() has filled
  // it.
  RecordingHostApi host;
  StoreHandle store;
  ExtensionBindings bindings;
  // Asked from the store on each call and not kept; the store is null until load() has succeeded,
  // so it must not be called before.
  wasmtime_context_t* context() { return wasmtime_store_context(store.get()); }
};

// The extensions of one test share a runtime but each has its own store and recording host, so a
// trap in one leaves the others usable.
class Extensions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = WasmExtensionRuntime::create();
    ASSERT_TRUE(created) << created.error();
    runtime = *created;
  }

  // Fills `out` in place because the new store refers to `out.host`. On failure it returns before
  // touching the store or the bindings, so they stay empty.
  Result<void> load(const std::string& name, Loaded& out) {
    auto loaded = load_extension(*runtime, name, out.host);
    if (!loaded) return fail(loaded.error());
    out.store = std::move(loaded->store);
    out.bindings = loaded->bindings;
    return {};
  }

  // Turns success into the text "loaded", so that both outcomes can be compared as one string; the
  // instance is dropped on return.
  std::string load_error(const std::string& name) {
    Loaded loaded;
    auto result = load(name, loaded);
    return result ? std::string("loaded") : result.error();
  }

  std::shared_ptr<WasmExtensionRuntime> runtime;
};

TEST_F(Extensions, NullExtensionInstantiatesAndAnswersThroughTheWrappers) {
  Loaded ext;
  ASSERT_TRUE(load("null", ext));
  auto* cx = ext.context();
  // The outer result says whether the call went through, the inner one what the extension
  // answered, so both are checked.
  auto activated = call_activate(ext.bindings, cx);
  ASSERT_TRUE(activated) << activated.error().message;
  EXPECT_TRUE(*activated);
  EXPECT_EQ(call_get_name(ext.bindings, cx).value(), "null-extension");
  EXPECT_EQ(call_get_display_name(ext.bindings, cx).value(), "Null Extension");
  EXPECT_EQ(call_get_version(ext.bindings, cx).value(), "1.2.3");
  EXPECT_EQ(call_get_publisher(ext.bindings, cx).value(), "orbin-tests");
  EXPECT_TRUE(call_get_commands(ext.bindings, cx).value().empty());
  // An absent legend must arrive as no value and not as a legend with two empty lists.
  EXPECT_EQ(call_get_semantic_tokens_legend(ext.bindings, cx).value(), std::nullopt);

  TextDocument doc{"file:///a.txt", "plaintext", 3};
  EXPECT_EQ(call_provide_hover(ext.bindings, cx, doc, Position{1, 2}).value(), std::nullopt);
  EXPECT_TRUE(call_provide_definition(ext.bindings, cx, doc, Position{0, 0}).value().empty());
  // A diagnostic with an enum, an optional source and an empty optional code sends nested records
  // through the conversion to the guest; the empty answer shows that the call survives it.
  Diagnostic diagnostic{Range{{0, 0}, {0, 4}}, "bad", DiagnosticSeverity::Hint, "lint", std::nullopt};
  EXPECT_TRUE(call_provide_code_actions(ext.bindings, cx, doc, Range{}, {diagnostic}).value().empty());
  EXPECT_TRUE(call_on_document_changed(ext.bindings, cx, doc, {TextEdit{Range{}, "x"}}));
  EXPECT_TRUE(call_on_active_editor_changed(ext.bindings, cx, std::nullopt));
  // The first value() takes off the call layer; what is left is the extension's own result, which
  // succeeds with an empty text.
  auto executed = call_execute_command(ext.bindings, cx, "cmd", "{}").value();
  ASSERT_TRUE(executed);
  EXPECT_EQ(*executed, "");
  EXPECT_TRUE(call_deactivate(ext.bindings, cx));
}

TEST_F(Extensions, KnobsGiveErrorsTrapsAndRichMetadata) {
  Loaded failing;
  ASSERT_TRUE(load("activate-error", failing));
  auto activated = call_activate(failing.bindings, failing.context());
  ASSERT_TRUE(activated) << "an extension's own error is a value, not a call failure";
  ASSERT_FALSE(*activated);
  EXPECT_EQ(activated->error(), "boom");

  Loaded trapping;
  ASSERT_TRUE(load("activate-trap", trapping));
  auto trapped = call_activate(trapping.bindings, trapping.context());
  ASSERT_FALSE(trapped);
  // A part of the message is enough here, because the rest of a trap's text comes from the engine.
  // The next check keeps the message to one line.
  EXPECT_NE(trapped.error().message.find("unreachable"), std::string::npos) << trapped.error().message;
  EXPECT_EQ(trapped.error().message.find('\n'), std::string::npos);
  // A trapped store stays unusable: later calls fail cleanly.
  auto after = call_get_name(trapping.bindings, trapping.context());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "wasm trap: cannot enter component instance");

  // A new store in the same runtime: the trap above has no effect on it.
  Loaded meta;
  ASSERT_TRUE(load("metadata", meta));
  auto* cx = meta.context();
  auto commands = call_get_commands(meta.bindings, cx).value();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], (CommandInfo{"null.hello", "Hello"}));
  EXPECT_EQ(commands[1], (CommandInfo{"null.bye", "Bye"}));
  auto legend = call_get_semantic_tokens_legend(meta.bindings, cx).value();
  ASSERT_TRUE(legend);
  EXPECT_EQ(legend->token_types, (std::vector<std::string>{"keyword", "string"}));
  EXPECT_EQ(legend->token_modifiers, (std::vector<std::string>{"static"}));
  EXPECT_EQ(call_get_languages(meta.bindings, cx).value(), (std::vector<std::string>{"null"}));
  // This failing call is the last on its store, because after a trap no further call would get in.
  EXPECT_FALSE(call_get_version(meta.bindings, cx));
}

TEST_F(Extensions, InstantiationFailuresNameTheFirstProblem) {
  const std::string api = "orbin:extension/extension-api@0.1.0";
  // The part shared by the errors about host imports; each case adds what is wrong with one
  // function.
  const std::string host_import =
      "component imports instance `orbin:extension/host-api@0.1.0`, but a matching implementation was not found in "
      "the linker: ";
  // The error is a std::string because many of the expected texts are joined from the prefixes
  // above at run time.
  struct Case {
    const char* fixture;
    std::string error;
  };
  // Each component has a flaw, and the full text is compared. With two exports missing the error
  // names `deactivate`, so one problem is reported and not a list. `start-trap-missing` would also
  // trap at start, yet the missing export is named: the exports are checked before the guest's
  // code runs. In type errors "expected" is the host's side and "found" the component's, as with
  // `u64` and `u32` for the size.
  const Case cases[] = {
      {"missing-last", "instance export `" + api + "` does not have export `on-webview-visibility-changed`"},
      {"missing-two", "instance export `" + api + "` does not have export `deactivate`"},
      {"start-trap-missing", "instance export `" + api + "` does not have export `on-webview-visibility-changed`"},
      {"range-swapped",
       "failed to convert function `provide-hover` to given type: type mismatch with results: type mismatch for field "
       "range: expected record field named start, found end"},
      {"hover-range",
       "failed to convert function `provide-hover` to given type: type mismatch with results: type mismatch for field "
       "range: expected `option` found `record`"},
      {"severity-five",
       "failed to convert function `provide-code-actions` to given type: type mismatch with parameters: type mismatch "
       "for field severity: expected enum of 4 names, found 5 names"},
      {"version-u32",
       "failed to convert function `get-version` to given type: type mismatch with results: expected `string` found "
       "`u32`"},
      {"activate-ok-string",
       "failed to convert function `activate` to given type: type mismatch with results: expected `tuple` found "
       "`string`"},
      {"size-u32", host_import +
                       "instance export `stat-file` has the wrong type: type mismatch with results: type mismatch for "
                       "field size: expected `u64` found `u32`"},
      {"render-19", host_import +
                        "instance export `create-decoration-type` has the wrong type: type mismatch with parameters: "
                        "expected record of 20 fields, found 19 fields"},
      {"before-record", host_import + "instance export `create-decoration-type` has the wrong type: type mismatch with "
                                      "parameters: type mismatch for field before: expected `option` found `record`"},
      {"priority-u32", host_import +
                           "instance export `set-status-bar-item` has the wrong type: type mismatch with parameters: "
                           "type mismatch for field priority: expected `s32` found `u32`"},
      {"log-info-u32", host_import +
                           "instance export `log-info` has the wrong type: type mismatch with parameters: expected "
                           "`string` found `u32`"},
      {"log-info-result", host_import +
                              "instance export `log-info` has the wrong type: type mismatch with results: expected "
                              "0-tuple, found 1-tuple"},
      {"read-file-bytes-result", host_import +
                                     "instance export `read-file` has the wrong type: type mismatch with results: "
                                     "expected `string` found `list`"},
      {"unknown-function",
       host_import + "instance export `log-shout` has the wrong type: function implementation is missing"},
      {"unknown-interface",
       "component imports instance `foo:bar/baz`, but a matching implementation was not found in the linker: instance "
       "export `f` has the wrong type: function implementation is missing"},
  };
  // Each case loads into a store of its own, so one failure cannot influence the next; the
  // fixture's name tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(load_error(c.fixture), c.error) << c.fixture;

  // With all exports in place the start code does run, and its trap comes back as a load error.
  auto start = load_error("start-trap");
  EXPECT_NE(start.find("unreachable"), std::string::npos) << start;
  // Exports the host does not know are no obstacle, in contrast to missing ones.
  EXPECT_EQ(load_error("extra-exports"), "loaded");
  EXPECT_EQ(load_error("all-imports"), "loaded")
      << "the host table and the checker agree on all " << kHostFunctionCount << " functions";
}

TEST_F(Extensions, HostFunctionsReceiveTheGuestsArguments) {
  Loaded ext;
  ASSERT_TRUE(load("two-imports", ext));
  auto activated = call_activate(ext.bindings, ext.context());
  ASSERT_TRUE(activated) << activated.error().message;
  // The guest calls these two imports while it is being activated. The exact list proves their
  // order, that the strings arrive whole, and that the calls reach the host object belonging to
  // this store.
  EXPECT_EQ(ext.host.calls,
            (std::vector<std::string>{"log-info(\"hello from the guest\")", "read-file(\"/no/such/file\")"}));
}

TEST(WasmLinker, RegisteringTheWorldTwiceIsRefused) {
  auto runtime = WasmExtensionRuntime::create();
  ASSERT_TRUE(runtime);
  // A linker of its own on the runtime's engine, so the registrations start from nothing. It is
  // declared after the runtime and so released before the engine can go.
  LinkerHandle linker(wasmtime_component_linker_new(runtime.value()->engine()));
  // The callback turns the store's data pointer back into the host object. A void pointer carries
  // no type, so what is stored there must have been a HostApi pointer. Nothing is instantiated in
  // this test, so it does not run here.
  ASSERT_TRUE(add_to_linker(linker.get(), [](void* d) { return static_cast<HostApi*>(d); }));
  auto again = add_to_linker(linker.get(), [](void* d) { return static_cast<HostApi*>(d); });
  ASSERT_FALSE(again);
  // The second registration stops at the first name already present, and that is the name in the
  // message.
  EXPECT_EQ(again.error(), "map entry `log-info` defined twice");
}

}  // namespace
}  // namespace orbin::wasm
