#pragma once
// Finding the Node.js executable that runs the extension host.
#include <optional>
#include <string>

#include "core/result.hpp"
#include "extensions/settings.hpp"
#include "platform/process.hpp"

namespace orbin::extensions {

struct NodeRuntime {
  std::string path;  // a full path for the application's own candidates, "node" for the system's
  std::optional<std::string> version;
  std::string source;  // "bundled" or "system"
  bool bundled = false;
};

inline constexpr std::string_view kNodeNotFound =
    "Node runtime not found. Bundle Node with Orbin or install Node.js (>=18).";

// The application's own candidates first (ORBIN_NODE_BINARY, the resource folder's node, the
// development folder's), then "node" on the search path. Each is run with "--version".
Result<NodeRuntime> resolve_node_runtime(const ExtensionPlatformSettings& settings);

// Whether the program starts (and is waited for) with "--version", whatever its exit status.
bool probe_node_binary(const std::string& program, const platform::Environment& environment);
// Its trimmed "--version" output, when that is non-empty UTF-8.
std::optional<std::string> read_node_version(const std::string& program, const platform::Environment& environment);

}  // namespace orbin::extensions
