// The world's values through real component calls: all 70 types lowered into a C extension that
// hands each back, and results no real bindings would write, read back.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <tuple>

#include "support/loaded_extension.hpp"
#include "support/wit_samples.hpp"
#include "wasm/describe.hpp"
#include "wasm/recording_host_api.hpp"

namespace orbin::wasm {
namespace {

// Sends the world's types through a live wasmtime instance and compares what comes back, then
// reads results whose discriminants are out of range. EchoExtension builds a chain in SetUp:
// runtime, compiled component, store, instance, and the index of the echo interface from which
// func looks up exports. expect_round_trip turns a C++ type into its WIT name, finds the matching
// export through func and calls it. The InvalidResults test loads its fixtures with load_extension
// instead, each with a host of its own.
template <class T>
constexpr std::string_view type_name() {
  if constexpr (detail::IsRecord<T>) {
    return WitRecord<T>::name;
  } else {
    return WitEnum<T>::name;
  }
}

class EchoExtension : public ::testing::Test {
 protected:
  // A failed ASSERT here is fatal and gtest then skips the test body, so the tests can use store,
  // instance and echo without checking them.
  void SetUp() override {
    auto created = WasmExtensionRuntime::create();
    ASSERT_TRUE(created) << created.error();
    runtime = *created;
    auto compiled = compile_fixture(*runtime, "echo");
    ASSERT_TRUE(compiled) << compiled.error();
    component = std::move(*compiled);
    auto created_store = new_extension_store(runtime->engine_for_new_store(), &host, runtime->bounds());
    ASSERT_TRUE(created_store) << created_store.error();
    store = std::move(*created_store);
    ASSERT_TRUE(check(wasmtime_component_linker_instantiate(runtime->linker(), context(), component.get(), &instance),
                      "instantiate"));
    constexpr std::string_view kEcho = "orbin:extension/echo@0.1.0";
    echo.reset(wasmtime_component_instance_get_export_index(&instance, context(), nullptr, kEcho.data(), kEcho.size()));
    ASSERT_TRUE(echo);
  }

  wasmtime_context_t* context() { return wasmtime_store_context(store.get()); }

  // Joins the prefix and the type's name, so "text-edit" is looked up as "echo-text-edit", and
  // searches under the echo interface's index, not at the component's root.
  wasmtime_component_func_t func(std::string_view type) {
    std::string name = "echo-" + std::string(type);
    ExportIndexHandle index(
        wasmtime_component_instance_get_export_index(&instance, context(), echo.get(), name.data(), name.size()));
    wasmtime_component_func_t f{};
    // EXPECT is used because ASSERT cannot return from a function with a result; the && keeps a
    // null index out of the lookup, and a failure hands back the zeroed f.
    EXPECT_TRUE(index && wasmtime_component_instance_get_func(&instance, context(), index.get(), &f)) << name;
    return f;
  }

  template <class T>
  void expect_round_trip(const T& value) {
    auto back = call_func<T>(func(type_name<T>()), context(), kExtensionCallBound, value);
    ASSERT_TRUE(back) << type_name<T>() << ": " << back.error().message;
    EXPECT_EQ(*back, value) << type_name<T>() << " sent " << describe(value) << "\nreceived " << describe(*back);
  }

  // Members are destroyed in reverse order, so the store, which was handed &host, is gone before
  // the runtime and the host are.
  RecordingHostApi host;
  std::shared_ptr<WasmExtensionRuntime> runtime;
  ComponentHandle component;
  StoreHandle store;
  wasmtime_component_instance_t instance{};
  ExportIndexHandle echo;
};

TEST_F(EchoExtension, EveryTypeComesBackUnchangedInEveryShape) {
  std::size_t types = 0;
  // The tuple's elements serve only for their types: the comma fold runs the lambda once for each,
  // in order.
  std::apply(
      [&](auto... type) {
        (
            [&] {
              using T = decltype(type);
              ++types;
              expect_round_trip(T{});
              expect_round_trip(samples::sample<T>(samples::kFull));
              expect_round_trip(samples::sample<T>(samples::kEvenAbsent));
              expect_round_trip(samples::sample<T>(samples::kOddAbsent));
            }(),
            ...);
      },
      WorldTypes{});
  EXPECT_EQ(types, 70u);
}

TEST_F(EchoExtension, EnumsTravelByCaseAndEdgeValuesSurvive) {
  for (auto severity : {DiagnosticSeverity::Error, DiagnosticSeverity::Hint}) expect_round_trip(severity);
  expect_round_trip(ScmResourceStatus::Conflicting);
  expect_round_trip(StatusBarItem{"id", "", std::nullopt, std::nullopt, 0, std::numeric_limits<std::int32_t>::min()});
  // 2^53 + 1 is the first integer a double cannot hold, so a field that passed through one would
  // come back changed.
  expect_round_trip(FileInfo{std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint64_t>::max(), 0,
                             std::uint64_t{1} << 53 | 1});
  expect_round_trip(NotebookOutputItem{"application/octet-stream", {0, 1, 127, 128, 255}});
  expect_round_trip(ColorInformation{{}, -0.0, 1e-310, 1.0 / 3.0, std::numeric_limits<double>::infinity()});
  // The explicit length 12 takes in the NUL; built from the literal alone, the string would end
  // after its first 4 characters.
  expect_round_trip(TextEdit{{}, std::string("nul \0 inside", 12)});
}

TEST_F(EchoExtension, AStringThatIsNotUtf8IsRefusedBeforeTheCall) {
  auto refused = call_func<TextEdit>(func("text-edit"), context(), kExtensionCallBound, TextEdit{{}, "bad \xff"});
  ASSERT_FALSE(refused);
  // Index 4 is the \xff, after the four valid bytes of "bad ".
  EXPECT_EQ(refused.error().message, "string is not UTF-8: invalid utf-8 sequence of 1 bytes from index 4");
  // Nothing reached the extension, which still answers.
  expect_round_trip(TextEdit{{}, "good"});
}

// Results no real bindings would write: the canonical ABI refuses them and the call fails with
// wasmtime's text (which names the value and the range). Unlike a trap, this leaves the instance
// usable: the extension answers its next call.
TEST(InvalidResults, FailTheCallWithTheDiscriminant) {
  auto runtime = WasmExtensionRuntime::create();
  ASSERT_TRUE(runtime) << runtime.error();
  TextDocument doc{"file:///a.toy", "toy", 1};

  RecordingHostApi severity_host;
  auto severity = load_extension(**runtime, "invalid-severity", severity_host);
  ASSERT_TRUE(severity) << severity.error();
  auto actions = call_provide_code_actions(severity->bindings, severity->context(), doc, Range{}, {});
  ASSERT_FALSE(actions);
  EXPECT_EQ(actions.error().message, "discriminant 4 out of range [0..4)");
  auto after = call_get_name(severity->bindings, severity->context());
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(*after, "null-extension");

  RecordingHostApi tag_host;
  auto tag = load_extension(**runtime, "invalid-option-tag", tag_host);
  ASSERT_TRUE(tag) << tag.error();
  auto hover = call_provide_hover(tag->bindings, tag->context(), doc, Position{});
  ASSERT_FALSE(hover);
  // An option has two cases, none as 0 and some as 1, so 2 is the lowest tag that is refused.
  EXPECT_EQ(hover.error().message, "discriminant 2 out of range [0..2)");
}

}  // namespace
}  // namespace orbin::wasm
