#pragma once
#include <functional>
#include <memory>
#include <string_view>

#include "app/app_host.hpp"
#include "commands/extension_wasm.hpp"
#include "core/registry.hpp"

namespace orbin {

struct StartupSeams {
  // Builds the WebAssembly runtime; tests inject a failing one.
  std::function<Result<std::shared_ptr<WasmExtensionRuntime>>()> wasm_runtime = [] {
    return WasmExtensionRuntime::create();
  };
};

// The application's entry routine: registers the add-ons, creates the state objects in
// their order, installs the setup step, menu handler and dispatcher, builds the context on
// an 8 MiB stack and runs the host's loop. Start-up failures end the process.
// `assets` is the front end the host serves (the executable's embedded table).
int run(AppHost& host, const config::AssetTable& assets, const StartupSeams& seams = {});
int run(AppHost& host, const StartupSeams& seams = {});

// The setup step, run once on the loop's thread when the loop starts.
Result<void> setup_app(AppHandle& app);

// Prints the message (and cause) to stderr and ends the process with status 1.
[[noreturn]] void fail_startup(std::string_view message);

// The registry with every landed module attached; built once.
const CommandRegistry& command_registry();

}  // namespace orbin
