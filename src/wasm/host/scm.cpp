// Source control: source controls kept by handle; resource groups only draw a handle from the
// counter they share with source controls.
#include "wasm/host/state.hpp"

namespace orbin::wasm {

WitResult<std::uint64_t> WasmHostState::scm_create_source_control(std::string id, std::string label,
                                                                  std::optional<std::string> root_uri) {
  // Fields go by position: the input box starts empty and the count at 0.
  return source_controls.add(next_scm_handle,
                             SourceControlEntry{std::move(id), std::move(label), "", std::move(root_uri), 0});
}

// No entry is stored, so no table cap applies. The shared counter keeps the two kinds apart: after
// source control 1, a group gets 2 and the next source control 3.
WitResult<std::uint64_t> WasmHostState::scm_create_resource_group(std::uint64_t, std::string, std::string) {
  return draw(next_scm_handle);
}

void WasmHostState::scm_dispose(std::uint64_t source_control) { source_controls.erase(source_control); }

void WasmHostState::scm_dispose_resource_group(std::uint64_t) {}

void WasmHostState::scm_set_count(std::uint64_t source_control, std::uint32_t count) {
  (void)source_controls.change(
      source_control, [&](SourceControlEntry& entry) { entry.count = count; }, kKeepsItsCost);
}

// An unknown handle and an empty input box give the same answer.
std::string WasmHostState::scm_get_input_box_value(std::uint64_t source_control) {
  const SourceControlEntry* entry = source_controls.find(source_control);
  return entry ? entry->input_box_value : std::string();
}

void WasmHostState::scm_set_input_box_value(std::uint64_t source_control, std::string value) {
  // A swap is its own inverse, so one callback serves as both change and undo: after the first
  // call value holds the old text, and a second call puts it back.
  auto swap_value = [&](SourceControlEntry& entry) { std::swap(entry.input_box_value, value); };
  (void)source_controls.change(source_control, swap_value, swap_value);
}

void WasmHostState::scm_set_commit_template(std::uint64_t, std::string) {}

WitResult<void> WasmHostState::scm_set_resource_groups(
    std::uint64_t, std::vector<std::pair<std::string, std::vector<ScmResourceState>>>) {
  return {};
}

}  // namespace orbin::wasm
