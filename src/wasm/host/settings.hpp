#pragma once
// What the host functions read of the machine and the user's environment, gathered once and
// handed to every extension's host state, so that tests can give their own values.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "wasm/host/bridge/settings.hpp"

namespace orbin::wasm {

// What one extension may keep in the tables its host functions fill, so that no extension
// grows the editor without end. Past a cap the oldest entries go where a table is a history
// (log lines, channel text, status messages) and new entries are refused elsewhere; the log
// says so once per table and extension.
struct HostTableCaps {
  std::size_t log_lines = 1000;
  // The text of the kept log lines, of each output channel and of the status messages.
  std::size_t history_bytes = std::size_t{1} << 20;
  std::size_t output_channels = 100;
  // Each table of items and handles (status-bar items, status messages, decoration types,
  // progress, source controls, test controllers and their items, runs and their results,
  // notebooks, providers, adapters, language configurations, diagnostics by URI).
  std::size_t entries = 10000;
  // All untitled documents' text together.
  std::size_t untitled_bytes = std::size_t{64} << 20;
  // The keys and values of each string table: configuration, both states, storage, secrets.
  std::size_t stored_bytes = std::size_t{16} << 20;
};

struct HostSettings {
  // The user's local application data folder; the per-extension paths are "" without one.
  std::optional<std::filesystem::path> data_dir;
  // $SHELL, when set and UTF-8.
  std::optional<std::string> shell;
  // The folder holding the running executable, when the system can tell.
  std::optional<std::filesystem::path> app_root;
  // Where the TypeScript server and language servers are looked for, the environment they
  // start in and how long a request may take.
  bridge::BridgeSettings bridge;
  HostTableCaps caps;

  // The values of this process.
  static HostSettings from_environment();
};

}  // namespace orbin::wasm
