#pragma once
// What the host functions read of the machine and the user's environment, gathered once and
// handed to every extension's host state, so that tests can give their own values.
#include <filesystem>
#include <optional>
#include <string>

#include "wasm/host/bridge/settings.hpp"

namespace orbin::wasm {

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

  // The values of this process.
  static HostSettings from_environment();
};

}  // namespace orbin::wasm
