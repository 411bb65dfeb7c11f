#pragma once
// What the host functions read of the machine and the user's environment, gathered once and
// handed to every extension's host state, so that tests can give their own values.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "platform/process.hpp"
#include "wasm/host/bridge/settings.hpp"
#include "wasm/host/budget.hpp"

namespace orbin::wasm {

// What one extension may keep in the tables its host functions fill (tables.hpp), so that no
// extension grows the editor without end. Past a cap the oldest entries go where a table is a
// history (log lines, channel text, status messages, decoration types) and new entries are
// refused elsewhere; the log says so once per table and extension.
struct HostTableCaps {
  std::size_t log_lines = 1000;
  // What the kept log lines, each output channel and the status messages take (the text and
  // each entry's own size, so that empty lines are not free).
  std::size_t history_bytes = std::size_t{1} << 20;
  std::size_t output_channels = 100;
  // Each table of items and handles (status-bar items, status messages, decoration types,
  // progress, source controls, test controllers and their items, runs and their results,
  // notebooks, providers, adapters, language configurations, diagnostics by URI and of one URI,
  // untitled documents, the languages given to the editor's documents).
  std::size_t entries = 10000;
  // What the diagnostics of all URIs take together.
  std::size_t diagnostics_bytes = std::size_t{64} << 20;
  // What all untitled documents take together.
  std::size_t untitled_bytes = std::size_t{64} << 20;
  // What each string table takes, its keys and values and each entry's node: configuration,
  // both states, storage, secrets, the languages given to the editor's documents.
  std::size_t stored_bytes = std::size_t{16} << 20;
};

// Well above what every real extension together keeps, and a fraction of a developer's machine;
// ORBIN_WASM_TOTAL_HOST_STATE_MB sets another (in MiB), ORBIN_WASM_HOST_STATE_SHARE_PERCENT
// another share of it for one extension (kHostStateSharePercent).
inline constexpr std::size_t kTotalHostStateBytes = std::size_t{1} << 30;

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
  // What all of the extension's linear memories may take together; the runtime sets its stores'
  // limit here. A file read larger than that could never be handed to the guest whole.
  std::uint64_t memory_bytes = std::numeric_limits<std::uint64_t>::max();
  // Shared by every copy of these settings, so by every extension that a runtime holding them
  // loads.
  std::shared_ptr<HostStateBudget> budget = std::make_shared<HostStateBudget>(kTotalHostStateBytes);

  // The values of this process, or of the environment `env` (SHELL, the servers' environment,
  // ORBIN_WASM_TOTAL_HOST_STATE_MB, ORBIN_WASM_HOST_STATE_SHARE_PERCENT).
  static HostSettings from_environment(const platform::Environment& env = platform::Environment::startup());
};

}  // namespace orbin::wasm
