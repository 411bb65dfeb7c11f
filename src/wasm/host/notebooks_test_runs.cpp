// Notebooks and test runs: notebooks and test controllers kept by handle, test results
// appended to their run; no cell runs and nothing reaches a test view.
#include <algorithm>

#include "core/log.hpp"
#include "wasm/host/state.hpp"

namespace orbin::wasm {

WitResult<std::uint64_t> WasmHostState::notebook_open_document(std::string uri) {
  return keep_new(notebooks, next_notebook_handle, std::move(uri), "notebooks");
}

WitResult<void> WasmHostState::notebook_close_document(std::uint64_t notebook) {
  erase_shared(notebooks, notebook);
  return {};
}

std::vector<NotebookCell> WasmHostState::notebook_get_cells(std::uint64_t) { return {}; }

WitResult<NotebookCellOutput> WasmHostState::notebook_execute_cell(std::uint64_t notebook, std::uint32_t cell_index) {
  log::info(log::kExtensionWasm, "[wasm-ext] notebook_execute_cell: handle={}[{}]", notebook, cell_index);
  return NotebookCellOutput{};
}

WitResult<void> WasmHostState::notebook_apply_edit(std::uint64_t, std::uint32_t, std::string) { return {}; }
WitResult<void> WasmHostState::notebook_insert_cell(std::uint64_t, std::uint32_t, std::uint32_t, std::string,
                                                    std::string) {
  return {};
}
WitResult<void> WasmHostState::notebook_delete_cell(std::uint64_t, std::uint32_t) { return {}; }

WitResult<std::uint64_t> WasmHostState::test_controller_create(std::string id, std::string label) {
  return keep_new(test_controllers, next_test_controller_handle,
                  TestControllerEntry{std::move(id), std::move(label), {}}, "test controllers");
}

void WasmHostState::test_controller_dispose(std::uint64_t controller) { erase_shared(test_controllers, controller); }

WitResult<void> WasmHostState::test_controller_add_items(std::uint64_t controller, std::vector<TestItem> items) {
  auto found = test_controllers.find(controller);
  if (found == test_controllers.end()) return {};
  auto& kept = found->second.items;
  if (items.size() > settings_.caps.entries - std::min(kept.size(), settings_.caps.entries)) {
    refused("test items", settings_.caps.entries);
    return refusal("test items");
  }
  if (!reshare_or_refuse(0, heap_bytes(items), "test items")) return shared_refusal("test items");
  kept.insert(kept.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  return {};
}

// The controller handle is kept as given, known or not.
WitResult<std::uint64_t> WasmHostState::test_run_create(std::uint64_t controller, std::optional<std::string> name) {
  return keep_new(test_runs, next_test_run_handle, TestRunEntry{controller, std::move(name), {}}, "test runs");
}

void WasmHostState::test_result(std::uint64_t run, TestResultEntry entry) {
  auto found = test_runs.find(run);
  if (found == test_runs.end()) return;
  if (found->second.results.size() >= settings_.caps.entries) return refused("test results", settings_.caps.entries);
  if (!reshare_or_refuse(0, sizeof(TestResultEntry) + heap_bytes(entry), "test results")) return;
  found->second.results.push_back(std::move(entry));
}

void WasmHostState::test_run_started(std::uint64_t run, std::string test_id) {
  test_result(run, {std::move(test_id), TestState::Started, std::nullopt, std::nullopt});
}

void WasmHostState::test_run_passed(std::uint64_t run, std::string test_id, std::optional<std::uint64_t> duration_ms) {
  test_result(run, {std::move(test_id), TestState::Passed, std::nullopt, duration_ms});
}

void WasmHostState::test_run_failed(std::uint64_t run, std::string test_id, std::string message,
                                    std::optional<std::uint64_t> duration_ms) {
  test_result(run, {std::move(test_id), TestState::Failed, std::move(message), duration_ms});
}

void WasmHostState::test_run_errored(std::uint64_t run, std::string test_id, std::string message,
                                     std::optional<std::uint64_t> duration_ms) {
  test_result(run, {std::move(test_id), TestState::Errored, std::move(message), duration_ms});
}

void WasmHostState::test_run_skipped(std::uint64_t run, std::string test_id) {
  test_result(run, {std::move(test_id), TestState::Skipped, std::nullopt, std::nullopt});
}

// The run stays: results reported after its end are still kept.
void WasmHostState::test_run_end(std::uint64_t run) {
  if (auto found = test_runs.find(run); found != test_runs.end())
    log::info(log::kExtensionWasm, "[wasm-ext] test run {} ended: {} results", run, found->second.results.size());
}

}  // namespace orbin::wasm
