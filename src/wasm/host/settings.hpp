#pragma once
// What the host functions read of the machine and the user's environment, gathered once and
// handed to every extension's host state, so that tests can give their own values.
#include <filesystem>
#include <optional>
#include <string>

namespace orbin::wasm {

struct HostSettings {
  // The user's local application data folder; the per-extension paths are "" without one.
  std::optional<std::filesystem::path> data_dir;
  // $SHELL, when set and UTF-8.
  std::optional<std::string> shell;
  // The folder holding the running executable, when the system can tell.
  std::optional<std::filesystem::path> app_root;

  // The values of this process.
  static HostSettings from_environment();
};

}  // namespace orbin::wasm
