/*
 * Picks a Node executable by running candidates in order with "--version" until one starts. The
 * chosen program is then run a second time to capture its version text. The two runs are
 * independent, so a program that starts but prints nothing usable is still chosen, just without a
 * version. Nothing is cached: every resolution spawns processes again and waits for the probes to
 * end.
 */
#include "extensions/node_runtime.hpp"

#include <filesystem>
#include <vector>

#include "extensions/folders.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace orbin::extensions {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> own_candidates(const ExtensionPlatformSettings& settings) {
  std::vector<std::string> out;
  if (auto chosen = settings.environment.get("ORBIN_NODE_BINARY"); chosen && utf8::is_valid(*chosen))
    out.emplace_back(*chosen);
  if (settings.resource_dir) {
    // Order is preference: with a resource folder of /opt/app, /opt/app/node/bin/node is tried
    // before /opt/app/node/node.
    for (const char* relative : {"node/bin/node", "node/node", "bin/node"})
      out.push_back((*settings.resource_dir / relative).string());
  }
  // Added even when there is no resource folder, so the list is never empty.
  out.push_back((settings.dev_fallback_dir / "bin" / "node").string());
  return out;
}

NodeRuntime runtime(std::string path, const platform::Environment& environment, bool bundled) {
  NodeRuntime r;
  // Must come before the move below, which empties `path`.
  r.version = read_node_version(path, environment);
  r.path = std::move(path);
  r.bundled = bundled;
  r.source = bundled ? "bundled" : "system";
  return r;
}

// The program with "--version" and standard error discarded.
platform::SpawnSpec version_run(const std::string& program, const platform::Environment& environment,
                                platform::Stdio input, platform::Stdio output) {
  platform::SpawnSpec spec;
  spec.program = program;
  spec.args = {"--version"};
  spec.base = &environment;
  spec.stdin_mode = input;
  spec.stdout_mode = output;
  spec.stderr_mode = platform::Stdio::Null;
  return spec;
}

}  // namespace

bool probe_node_binary(const std::string& program, const platform::Environment& environment) {
  auto spawned = platform::spawn(version_run(program, environment, platform::Stdio::Inherit, platform::Stdio::Null));
  // An exit status of 1 still counts; only a failed spawn or a failed wait rejects the program.
  return spawned && spawned->child->wait().has_value();
}

std::optional<std::string> read_node_version(const std::string& program, const platform::Environment& environment) {
  auto spawned = platform::spawn(version_run(program, environment, platform::Stdio::Null, platform::Stdio::Pipe));
  if (!spawned) return std::nullopt;
  auto captured = platform::capture(*spawned);
  if (!captured || captured->out_read_failed || !utf8::is_valid(captured->out)) return std::nullopt;
  // "v20.1.0\n" becomes "v20.1.0"; output of white space alone ends up empty and gives no version.
  std::string version(unicode::trim_white_space(captured->out));
  if (version.empty()) return std::nullopt;
  return version;
}

Result<NodeRuntime> resolve_node_runtime(const ExtensionPlatformSettings& settings) {
  for (const std::string& candidate : own_candidates(settings)) {
    if (!utf8::is_valid(candidate) || !path_exists(candidate)) continue;
    if (probe_node_binary(candidate, settings.environment)) return runtime(candidate, settings.environment, true);
  }
  // No existence check here: a bare "node" would be tested against the working folder, not the
  // search path.
  if (probe_node_binary("node", settings.environment)) return runtime("node", settings.environment, false);
  return fail(std::string(kNodeNotFound));
}

}  // namespace orbin::extensions
