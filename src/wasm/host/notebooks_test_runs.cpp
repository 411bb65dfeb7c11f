// Notebooks and test runs: notebooks and test controllers kept by handle, test results
// appended to their run; no cell runs and nothing reaches a test view.
#include <algorithm>

#include "core/log.hpp"
#include "wasm/host/state.hpp"

namespace orbin::wasm {

// The URI is stored as given, unchecked, and opening the same URI twice makes two entries with
// separate handles.
WitResult<std::uint64_t> WasmHostState::notebook_open_document(std::string uri) {
  return notebooks.add(next_notebook_handle, std::move(uri));
}

WitResult<void> WasmHostState::notebook_close_document(std::uint64_t notebook) {
  notebooks.erase(notebook);
  return {};
}

// Only the URI is kept for a notebook, so the answer is empty for any handle.
std::vector<NotebookCell> WasmHostState::notebook_get_cells(std::uint64_t) { return {}; }

// Neither the handle nor the index is checked; the caller gets a default-built output as a
// success.
WitResult<NotebookCellOutput> WasmHostState::notebook_execute_cell(std::uint64_t notebook, std::uint32_t cell_index) {
  log::info(log::kExtensionWasm, "[wasm-ext] notebook_execute_cell: handle={}[{}]", notebook, cell_index);
  return NotebookCellOutput{};
}

// The three edits answer success and change nothing, so notebook_get_cells stays empty even after
// an insert.
WitResult<void> WasmHostState::notebook_apply_edit(std::uint64_t, std::uint32_t, std::string) { return {}; }
WitResult<void> WasmHostState::notebook_insert_cell(std::uint64_t, std::uint32_t, std::uint32_t, std::string,
                                                    std::string) {
  return {};
}
WitResult<void> WasmHostState::notebook_delete_cell(std::uint64_t, std::uint32_t) { return {}; }

WitResult<std::uint64_t> WasmHostState::test_controller_create(std::string id, std::string label) {
  return test_controllers.add(next_test_controller_handle, TestControllerEntry{std::move(id), std::move(label), {}});
}

// Runs are not removed with their controller: they live in test_runs, and test_result looks only
// there, so they go on taking results.
void WasmHostState::test_controller_dispose(std::uint64_t controller) { test_controllers.erase(controller); }

WitResult<void> WasmHostState::test_controller_add_items(std::uint64_t controller, std::vector<TestItem> items) {
  const TestControllerEntry* entry = test_controllers.find(controller);
  // An unknown handle is answered as success and the items are dropped.
  if (!entry) return {};
  // Compares with the room left; min keeps the unsigned subtraction from wrapping. With a cap of
  // 10000 and 9990 items kept, 10 more pass this check and 11 are refused as a whole batch.
  if (items.size() > caps().entries - std::min(entry->items.size(), caps().entries))
    return share_.refused("test items", HostShare::Refusal::OwnCap, caps().entries);
  // Taken before the change, since the undo callback cuts the list back to this length.
  std::size_t kept = entry->items.size();
  return test_controllers.change(
      controller,
      [&](TestControllerEntry& changed) {
        changed.items.insert(changed.items.end(), std::make_move_iterator(items.begin()),
                             std::make_move_iterator(items.end()));
      },
      [&](TestControllerEntry& changed) { changed.items.resize(kept); }, "test items");
}

// The controller handle is kept as given, known or not.
WitResult<std::uint64_t> WasmHostState::test_run_create(std::uint64_t controller, std::optional<std::string> name) {
  return test_runs.add(next_test_run_handle, TestRunEntry{controller, std::move(name), {}});
}

// All five reporters end here. Nothing is returned, so the extension cannot tell from the call
// that a result was dropped for an unknown run or a full one.
void WasmHostState::test_result(std::uint64_t run, TestResultEntry entry) {
  const TestRunEntry* kept = test_runs.find(run);
  if (!kept) return;
  if (kept->results.size() >= caps().entries) {
    share_.refused("test results", HostShare::Refusal::OwnCap, caps().entries);
    return;
  }
  (void)test_runs.change(
      run, [&](TestRunEntry& changed) { changed.results.push_back(std::move(entry)); },
      [](TestRunEntry& changed) { changed.results.pop_back(); }, "test results");
}

// A start is an entry of its own, not replaced by the later outcome, so a test that starts and
// passes uses two of the run's places: 5000 such tests fill a cap of 10000.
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
  // The count is of entries, not of distinct tests; an unknown run logs nothing.
  if (const TestRunEntry* ended = test_runs.find(run))
    log::info(log::kExtensionWasm, "[wasm-ext] test run {} ended: {} results", run, ended->results.size());
}

}  // namespace orbin::wasm
