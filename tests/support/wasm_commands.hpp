#pragma once
// Test support: the WebAssembly commands through the real dispatcher, over a runtime and the
// diagnostics records of their own, with test components loaded by id.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "extensions/diagnostics.hpp"
#include "support/harness.hpp"
#include "support/loaded_extension.hpp"
#include "wasm/runtime.hpp"

namespace orbin::testing {

class WasmCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = WasmExtensionRuntime::create();
    ASSERT_TRUE(created) << created.error();
    runtime = *created;
    harness.manage(runtime);
    harness.manage(diagnostics);
  }

  // The test component `fixture` under `id`, through wasm_load_extension.
  Answer load(const std::string& id, const std::string& fixture) {
    return harness.call("wasm_load_extension", {{"extensionId", id}, {"wasmPath", wasm::fixture_path(fixture)}});
  }
  // Exactly these extensions, each in a fresh instance.
  void load_only(const std::vector<std::pair<std::string, std::string>>& extensions) {
    for (const auto& id : runtime->list_extensions()) runtime->unload_extension(id);
    for (const auto& [id, fixture] : extensions) {
      Answer loaded = load(id, fixture);
      ASSERT_TRUE(loaded.ok) << id << " (" << fixture << "): " << loaded.text;
    }
  }

  CommandHarness harness;
  std::shared_ptr<WasmExtensionRuntime> runtime;
  std::shared_ptr<extensions::ExtensionDiagnosticsStore> diagnostics =
      std::make_shared<extensions::ExtensionDiagnosticsStore>();
};

}  // namespace orbin::testing
