/*
 * Finds the programs and scripts that servers are started from, by testing candidate paths in a
 * fixed order where the first existing one wins. Workspace folders come before the current
 * directory and global scripts for the TypeScript server, and PATH comes last; for other servers
 * PATH comes before the configured directories. The settings supply the environment and
 * directories.
 */
#include "wasm/host/bridge/locate.hpp"

#include "platform/folder.hpp"

namespace orbin::wasm::bridge {
namespace {

constexpr std::string_view kTsserverScript = "node_modules/typescript/bin/tsserver";

bool exists(const std::string& path) { return platform::Folder::current().status(path, true).has_value(); }

// Adds a slash only where one is missing, so "/a" and "/a/" both give "/a/x" for "x".
std::string joined(std::string_view folder, std::string_view rel) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += rel;
  return out;
}

std::string current_dir(const BridgeSettings& settings) {
  if (settings.current_dir) return *settings.current_dir;
  return platform::current_folder_path().value_or(".");
}

std::string_view path_of(const BridgeSettings& settings) { return settings.environment.get("PATH").value_or(""); }

}  // namespace

std::optional<std::string> locate_tsserver(const std::vector<std::string>& workspace_folders,
                                           const BridgeSettings& settings) {
  std::vector<std::string> candidates;
  for (const auto& folder : workspace_folders) candidates.push_back(joined(folder, kTsserverScript));
  std::string cwd = current_dir(settings);
  // Tries the current directory, then its parent and grandparent.
  for (std::string_view up : {"", "../", "../../"})
    candidates.push_back(joined(cwd, std::string(up) + std::string(kTsserverScript)));
  candidates.insert(candidates.end(), settings.global_tsserver_scripts.begin(), settings.global_tsserver_scripts.end());
  for (const auto& candidate : candidates)
    if (exists(candidate)) return candidate;
  return platform::find_in_path_list("tsserver", path_of(settings));
}

std::string tsserver_runtime(const BridgeSettings& settings) {
  return std::string(settings.environment.get("ORBIN_NODE_BINARY").value_or("node"));
}

std::optional<std::string> locate_server(std::string_view program, const BridgeSettings& settings) {
  // A name containing a slash is taken as a path and never searched for, so a missing "./tool"
  // does not fall back to PATH.
  if (program.find('/') != std::string_view::npos) {
    std::string path(program);
    if (exists(path)) return path;
    return std::nullopt;
  }
  if (auto found = platform::find_in_path_list(program, path_of(settings))) return found;
  for (const auto& dir : settings.server_dirs) {
    std::string candidate = joined(dir, program);
    if (exists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> rebase_arguments(std::vector<std::string> args, const BridgeSettings& settings) {
  if (settings.argument_base.empty()) return args;
  for (auto& arg : args) {
    if (arg.starts_with('/')) continue;
    std::string rebased = joined(settings.argument_base, arg);
    // Only an argument that names an existing entry under the base is rewritten: with base
    // "/opt/s", "main.js" becomes "/opt/s/main.js" if that exists, while a flag like "--stdio"
    // normally matches nothing and stays as given.
    if (exists(rebased)) arg = std::move(rebased);
  }
  return args;
}

}  // namespace orbin::wasm::bridge
