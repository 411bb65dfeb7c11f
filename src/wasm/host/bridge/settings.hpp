#pragma once
// What the TypeScript server and language-server bridge reads from its surroundings: the
// environment its servers start in (PATH and ORBIN_NODE_BINARY come from it), the folders it
// looks in and its deadlines. The runtime hands one to every host state, so tests point the
// look-ups at temporary folders without touching the live environment.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace orbin::wasm::bridge {

struct BridgeTimeouts {
  // Each covers one request from the start of its write to the end of its answer.
  std::chrono::milliseconds tsserver{8000};
  std::chrono::milliseconds lsp{10000};
};

struct BridgeSettings {
  BridgeTimeouts timeouts;
  // The servers' environment; PATH is searched for tsserver and language servers, and
  // ORBIN_NODE_BINARY (when set, even to an empty text) names the runtime that runs tsserver.
  platform::Environment environment = platform::Environment::startup();
  // The folder whose node_modules (and its parents') are searched for tsserver; none: the
  // editor's current folder, or "." when it cannot be determined.
  std::optional<std::string> current_dir;
  // Global installs of tsserver, tried after the workspace and current folders.
  std::vector<std::string> global_tsserver_scripts{"/usr/local/lib/node_modules/typescript/bin/tsserver",
                                                   "/opt/homebrew/lib/node_modules/typescript/bin/tsserver"};
  // Folders tried for a language server that is not on PATH.
  std::vector<std::string> server_dirs{"/usr/local/bin", "/opt/homebrew/bin", "/usr/bin"};
  // A relative server argument becomes this folder joined with it when that path exists: the
  // checkout the program was built from, so servers shipped in the source tree start from it.
  std::string argument_base = default_argument_base();

  static std::string default_argument_base();
};

}  // namespace orbin::wasm::bridge
