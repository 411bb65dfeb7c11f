#pragma once
// What the host functions read of the machine and the user's environment, gathered once and
// handed to every extension's host state, so that tests can give their own values.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "platform/process.hpp"
#include "wasm/host/bridge/settings.hpp"

namespace orbin::wasm {

// What one extension may keep in the tables its host functions fill, so that no extension
// grows the editor without end. Past a cap the oldest entries go where a table is a history
// (log lines, channel text, status messages) and new entries are refused elsewhere; the log
// says so once per table and extension.
struct HostTableCaps {
  std::size_t log_lines = 1000;
  // What the kept log lines and each output channel take (the text and each line's string, so
  // that empty lines are not free), and the text of the status messages.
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

// The bytes of host state that all extensions of one runtime keep together, beside each one's
// own caps: a table takes what an entry adds from here (or refuses it, or drops its oldest where
// it is a history), and an extension's host state gives back all it took when it ends. The
// host functions of every extension run under the runtime's one lock, but a host state may end
// on another thread (a test's, or a failed load's), so the count is atomic.
class HostStateBudget {
 public:
  explicit HostStateBudget(std::size_t limit) : limit_(limit) {}
  HostStateBudget(const HostStateBudget&) = delete;
  HostStateBudget& operator=(const HostStateBudget&) = delete;

  // Takes `bytes` when they fit under the limit beside what is taken already.
  bool take(std::size_t bytes);
  void give_back(std::size_t bytes);
  std::size_t limit() const { return limit_; }
  std::size_t in_use() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// Well above what every real extension together keeps, and a fraction of a developer's machine;
// ORBIN_WASM_TOTAL_HOST_STATE_MB sets another (in MiB).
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
  // ORBIN_WASM_TOTAL_HOST_STATE_MB).
  static HostSettings from_environment(const platform::Environment& env = platform::Environment::startup());
};

}  // namespace orbin::wasm
