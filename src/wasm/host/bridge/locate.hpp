#pragma once
// Where the bridge finds the programs it starts.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wasm/host/bridge/settings.hpp"

namespace orbin::wasm::bridge {

// The first existing tsserver script: each workspace folder's node_modules, then the current
// folder's and its two parents', then the global installs, then a PATH search. A workspace's
// own node_modules/typescript is run as found: the workspace is trusted like its other tools.
std::optional<std::string> locate_tsserver(const std::vector<std::string>& workspace_folders,
                                           const BridgeSettings& settings);

// The runtime that runs tsserver: ORBIN_NODE_BINARY when set (even empty), else "node".
std::string tsserver_runtime(const BridgeSettings& settings);

// A language server's executable: a name with a "/" is taken as the path it is; otherwise
// PATH, then the first of the settings' server folders that holds the name.
std::optional<std::string> locate_server(std::string_view program, const BridgeSettings& settings);

// Each argument not starting with "/" becomes the argument base joined with it when that
// path exists.
std::vector<std::string> rebase_arguments(std::vector<std::string> args, const BridgeSettings& settings);

}  // namespace orbin::wasm::bridge
