// The runtime's engine and linker against real components in a real wasmtime store.
#include "wasm/runtime.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "support/threads.hpp"
#include "wasm/handles.hpp"
#include "wasm/instantiate.hpp"

namespace orbin {
namespace {

using wasm::ComponentHandle;

// Takes small components written as text through the runtime's engine and linker, and checks which
// stage refuses them and with what message. compile parses and validates against the engine;
// instantiate then makes a store, links the imports and runs start functions. Each test creates
// its own runtime, and the prefix "compile: " or "instantiate: " in an error tells which stage it
// came from.
Result<ComponentHandle> compile(const WasmExtensionRuntime& runtime, std::string_view text) {
  wasmtime_component_t* component = nullptr;
  if (auto ok = wasm::check(wasmtime_component_new(runtime.engine(), reinterpret_cast<const uint8_t*>(text.data()),
                                                   text.size(), &component),
                            "compile");
      !ok)
    return fail(ok.error());
  // The handle takes ownership of the raw pointer, which is only used once the compilation has
  // succeeded.
  return ComponentHandle(component);
}

Result<void> instantiate(WasmExtensionRuntime& runtime, const wasmtime_component_t* component) {
  // No host is passed: the components instantiated here call no host function. The store is a
  // local, so it and the instance are gone on return.
  auto store = wasm::new_extension_store(runtime.engine_for_new_store(), nullptr, runtime.bounds());
  if (!store) return fail(store.error());
  wasmtime_context_t* context = wasmtime_store_context(store->get());
  wasmtime_component_instance_t instance{};
  return wasm::check(wasmtime_component_linker_instantiate(runtime.linker(), context, component, &instance),
                     "instantiate");
}

TEST(WasmRuntime, CreatesEngineAndLinkerThatInstantiateComponents) {
  auto runtime = WasmExtensionRuntime::create();
  ASSERT_TRUE(runtime) << runtime.error();
  auto component = compile(**runtime, "(component)");
  ASSERT_TRUE(component) << component.error();
  auto instantiated = instantiate(**runtime, component->get());
  EXPECT_TRUE(instantiated) << instantiated.error();
}

// Every process makes the runtime at start-up, most never load an extension: the thread that
// advances the epochs of the execution bound starts with the first store.
TEST(WasmRuntime, StartsItsEpochThreadWithTheFirstStore) {
  // Taken as a baseline because the test process may already run other threads, so only
  // differences count.
  const auto before = testing::threads_of_this_process();
  auto runtime = WasmExtensionRuntime::create();
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_EQ(testing::threads_of_this_process(), before);
  auto component = compile(**runtime, "(component)");
  ASSERT_TRUE(component) << component.error();
  EXPECT_EQ(testing::threads_of_this_process(), before);
  ASSERT_TRUE(instantiate(**runtime, component->get()));
  ASSERT_TRUE(instantiate(**runtime, component->get()));
  // Two stores were made and both are already destroyed, yet exactly one thread was added: it is
  // shared, and it lives with the runtime, not with a store.
  EXPECT_EQ(testing::threads_of_this_process(), before + 1);
  // Resets the shared pointer inside the result, the test's own reference to the runtime, after
  // which the thread ends.
  runtime->reset();
  EXPECT_EQ(testing::threads_once_ended(before), before);
}

TEST(WasmRuntime, LinksWasiImportsAndReportsUnknownOnes) {
  auto runtime = WasmExtensionRuntime::create();
  ASSERT_TRUE(runtime) << runtime.error();
  // A component that imports a WASI interface at another 0.2 patch version links against the host's.
  auto wasi = compile(**runtime, R"((component
      (import "wasi:cli/environment@0.2.6" (instance (export "get-arguments" (func (result (list string))))))))");
  ASSERT_TRUE(wasi) << wasi.error();
  EXPECT_TRUE(instantiate(**runtime, wasi->get()));

  // An unknown import does not stop the component from compiling; the name is only resolved when
  // the component is linked.
  auto unknown = compile(**runtime, R"((component (import "foo:bar/baz" (instance (export "f" (func))))))");
  ASSERT_TRUE(unknown) << unknown.error();
  auto refused = instantiate(**runtime, unknown->get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "instantiate: component imports instance `foo:bar/baz`, but a matching implementation was not found in "
            "the linker: instance export `f` has the wrong type: function implementation is missing");
}

TEST(WasmRuntime, TrapTextsAreOneLineWithoutBacktraces) {
  auto runtime = WasmExtensionRuntime::create();
  ASSERT_TRUE(runtime) << runtime.error();
  auto trapping = compile(**runtime, R"((component
      (core module $m (func $start unreachable) (start $start))
      (core instance (instantiate $m))))");
  ASSERT_TRUE(trapping) << trapping.error();
  // The start function runs as part of instantiation, so its trap comes back as an error from this
  // call with no export ever called.
  auto refused = instantiate(**runtime, trapping->get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().find('\n'), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("wasm `unreachable` instruction executed"), std::string::npos) << refused.error();
  EXPECT_EQ(refused.error().find("backtrace"), std::string::npos) << refused.error();
}

// The type check's "type mismatch with async" is never reached by a real component: without the
// component model's async feature, wasmtime refuses an async function type when compiling.
TEST(WasmRuntime, AnAsyncImportIsRefusedWhenTheComponentIsCompiled) {
  auto runtime = WasmExtensionRuntime::create();
  ASSERT_TRUE(runtime) << runtime.error();
  auto refused = compile(**runtime, R"((component
      (import "orbin:extension/host-api@0.1.0" (instance (export "log-info" (func async (param "message" string)))))))");
  // The async type is refused while the component is parsed, so the linker never gets to compare
  // the import with its own function.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "compile: failed to parse WebAssembly module: async component functions require the component model "
            "async feature (at offset 0xb)");
}

}  // namespace
}  // namespace orbin
