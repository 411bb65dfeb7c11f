// Tasks and debugging: registrations kept by handle; nothing runs or starts.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.hpp"
#include "wasm/host/state.hpp"

namespace orbin::wasm {

// Keeps task providers and debug adapters as plain strings in two handle tables, and answers the
// other task and debug calls with fixed results. Registering passes the table its own handle
// counter and returns what the table answers, so a refusal there reaches the extension;
// unregistering erases by that handle. Running a task, starting a session and adding breakpoints
// leave a log line and change no state.
WitResult<std::uint64_t> WasmHostState::register_task_provider(std::string task_type) {
  return task_providers.add(next_task_provider_handle, std::move(task_type));
}

void WasmHostState::unregister_task_provider(std::uint64_t registration) { task_providers.erase(registration); }

// The execution handle 0 names no execution.
WitResult<std::uint64_t> WasmHostState::execute_task(Task task) {
  log::info(log::kExtensionWasm, "[wasm-ext] execute_task: {}", task.name);
  return 0;
}

// Succeeds for every handle, including the 0 that execute_task gives out.
WitResult<void> WasmHostState::terminate_task_execution(std::uint64_t) { return {}; }

std::vector<Task> WasmHostState::fetch_tasks(std::optional<std::string>) { return {}; }

WitResult<std::uint64_t> WasmHostState::register_debug_adapter_descriptor(std::string debug_type, std::string command,
                                                                          std::vector<std::string> args) {
  // The adapter is stored as one text: type "x", command "run" and arguments "a" and "b" become
  // "x:run:a,b"; without arguments it ends in a colon, "x:run:".
  return debug_adapters.add(next_debug_adapter_handle,
                            fmt::format("{}:{}:{}", debug_type, command, fmt::join(args, ",")));
}

void WasmHostState::unregister_debug_adapter_descriptor(std::uint64_t registration) {
  debug_adapters.erase(registration);
}

// The session handle 0 names no session.
WitResult<std::uint64_t> WasmHostState::start_debug_session(DebugConfiguration configuration) {
  log::info(log::kExtensionWasm, "[wasm-ext] start_debug_session: {}", configuration.name);
  return 0;
}

WitResult<void> WasmHostState::stop_debug_session(std::uint64_t) { return {}; }

WitResult<void> WasmHostState::add_breakpoints(std::vector<SourceBreakpoint> breakpoints) {
  // Logs the count alone; the list is dropped on return, so get_breakpoints stays empty
  // afterwards.
  log::info(log::kExtensionWasm, "[wasm-ext] add_breakpoints: {} bps", breakpoints.size());
  return {};
}

WitResult<void> WasmHostState::remove_breakpoints(std::vector<std::string>) { return {}; }

std::vector<SourceBreakpoint> WasmHostState::get_breakpoints() { return {}; }

}  // namespace orbin::wasm
