// Configuration, workspace and global state, storage and secrets: string tables in memory that
// end with the extension. Secrets never reach a log line.
#include "wasm/host/state.hpp"

namespace orbin::wasm {
namespace {

template <class Table, class Key>
std::optional<std::string> value_of(const Table& table, const Key& key) {
  if (const auto* value = table.find(key)) return *value;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> WasmHostState::get_configuration(std::string section, std::string key) {
  return value_of(configuration, std::pair(std::move(section), std::move(key)));
}

std::vector<std::pair<std::string, std::string>> WasmHostState::get_configuration_section(std::string section) {
  std::vector<std::pair<std::string, std::string>> values;
  const auto& entries = configuration.entries();
  for (auto it = entries.lower_bound({section, ""}); it != entries.end() && it->first.first == section; ++it)
    values.emplace_back(it->first.second, it->second);
  return values;
}

// Where the value would be kept (user or workspace) makes no difference here. The sections
// share one size: a section's name counts with each of its keys.
WitResult<void> WasmHostState::update_configuration(std::string section, std::string key, std::string value, bool) {
  return configuration.put({std::move(section), std::move(key)}, std::move(value));
}

std::optional<std::string> WasmHostState::get_workspace_state(std::string key) {
  return value_of(workspace_state, key);
}

WitResult<void> WasmHostState::set_workspace_state(std::string key, std::string value) {
  return workspace_state.put(std::move(key), std::move(value));
}

std::optional<std::string> WasmHostState::get_global_state(std::string key) { return value_of(global_state, key); }

WitResult<void> WasmHostState::set_global_state(std::string key, std::string value) {
  return global_state.put(std::move(key), std::move(value));
}

std::optional<std::string> WasmHostState::extension_storage_get(std::string key) { return value_of(storage, key); }

WitResult<void> WasmHostState::extension_storage_set(std::string key, std::string value) {
  return storage.put(std::move(key), std::move(value));
}

WitResult<void> WasmHostState::extension_storage_delete(std::string key) {
  storage.erase(key);
  return {};
}

WitResult<std::optional<std::string>> WasmHostState::extension_secrets_get(std::string key) {
  return value_of(secrets, key);
}

WitResult<void> WasmHostState::extension_secrets_store(std::string key, std::string value) {
  return secrets.put(std::move(key), std::move(value));
}

WitResult<void> WasmHostState::extension_secrets_delete(std::string key) {
  secrets.erase(key);
  return {};
}

}  // namespace orbin::wasm
