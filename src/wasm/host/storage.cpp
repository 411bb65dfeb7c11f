// Configuration, workspace and global state, storage and secrets: string tables in memory that
// end with the extension. Secrets never reach a log line.
#include "wasm/host/state.hpp"

namespace orbin::wasm {
namespace {

std::optional<std::string> value_of(const std::map<std::string, std::string>& table, const std::string& key) {
  auto found = table.find(key);
  if (found == table.end()) return std::nullopt;
  return found->second;
}

}  // namespace

std::optional<std::string> WasmHostState::get_configuration(std::string section, std::string key) {
  auto found = configuration.find(section);
  if (found == configuration.end()) return std::nullopt;
  return value_of(found->second, key);
}

std::vector<std::pair<std::string, std::string>> WasmHostState::get_configuration_section(std::string section) {
  auto found = configuration.find(section);
  if (found == configuration.end()) return {};
  return {found->second.begin(), found->second.end()};
}

// Where the value would be kept (user or workspace) makes no difference here. The sections
// share one size: a section's name counts with each of its keys.
WitResult<void> WasmHostState::update_configuration(std::string section, std::string key, std::string value, bool) {
  auto& keys = configuration[section];
  auto stored =
      store_text(keys, configuration_bytes_, std::move(key), std::move(value), "configuration values", section.size());
  if (keys.empty()) configuration.erase(section);
  return stored;
}

std::optional<std::string> WasmHostState::get_workspace_state(std::string key) {
  return value_of(workspace_state, key);
}

WitResult<void> WasmHostState::set_workspace_state(std::string key, std::string value) {
  return store_text(workspace_state, workspace_state_bytes_, std::move(key), std::move(value),
                    "workspace state values");
}

std::optional<std::string> WasmHostState::get_global_state(std::string key) { return value_of(global_state, key); }

WitResult<void> WasmHostState::set_global_state(std::string key, std::string value) {
  return store_text(global_state, global_state_bytes_, std::move(key), std::move(value), "global state values");
}

std::optional<std::string> WasmHostState::extension_storage_get(std::string key) { return value_of(storage, key); }

WitResult<void> WasmHostState::extension_storage_set(std::string key, std::string value) {
  return store_text(storage, storage_bytes_, std::move(key), std::move(value), "storage values");
}

WitResult<void> WasmHostState::extension_storage_delete(std::string key) {
  erase_text(storage, storage_bytes_, key);
  return {};
}

WitResult<std::optional<std::string>> WasmHostState::extension_secrets_get(std::string key) {
  return value_of(secrets, key);
}

WitResult<void> WasmHostState::extension_secrets_store(std::string key, std::string value) {
  return store_text(secrets, secrets_bytes_, std::move(key), std::move(value), "secrets");
}

WitResult<void> WasmHostState::extension_secrets_delete(std::string key) {
  erase_text(secrets, secrets_bytes_, key);
  return {};
}

}  // namespace orbin::wasm
