// Source control: source controls kept by handle; resource groups only draw a handle from the
// counter they share with source controls.
#include "wasm/host/state.hpp"

namespace orbin::wasm {

WitResult<std::uint64_t> WasmHostState::scm_create_source_control(std::string id, std::string label,
                                                                  std::optional<std::string> root_uri) {
  return keep_new(source_controls, next_scm_handle,
                  SourceControlEntry{std::move(id), std::move(label), "", std::move(root_uri), 0}, "source controls");
}

WitResult<std::uint64_t> WasmHostState::scm_create_resource_group(std::uint64_t, std::string, std::string) {
  return draw(next_scm_handle);
}

void WasmHostState::scm_dispose(std::uint64_t source_control) { erase_shared(source_controls, source_control); }

void WasmHostState::scm_dispose_resource_group(std::uint64_t) {}

void WasmHostState::scm_set_count(std::uint64_t source_control, std::uint32_t count) {
  if (auto found = source_controls.find(source_control); found != source_controls.end()) found->second.count = count;
}

std::string WasmHostState::scm_get_input_box_value(std::uint64_t source_control) {
  auto found = source_controls.find(source_control);
  return found == source_controls.end() ? std::string() : found->second.input_box_value;
}

void WasmHostState::scm_set_input_box_value(std::uint64_t source_control, std::string value) {
  auto found = source_controls.find(source_control);
  if (found != source_controls.end() &&
      reshare_or_refuse(found->second.input_box_value.size(), value.size(), "source controls"))
    found->second.input_box_value = std::move(value);
}

void WasmHostState::scm_set_commit_template(std::uint64_t, std::string) {}

WitResult<void> WasmHostState::scm_set_resource_groups(
    std::uint64_t, std::vector<std::pair<std::string, std::vector<ScmResourceState>>>) {
  return {};
}

}  // namespace orbin::wasm
