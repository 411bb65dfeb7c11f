#pragma once
// What tasks, debug adapters and `exec` read alike from their callers.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/folder.hpp"

namespace orbin::sessions {

using EnvArgument = std::optional<std::map<std::string, std::string>>;

// The caller's variables, set over the program's start-up environment (names compared
// case-sensitively, as the system does).
inline std::vector<std::pair<std::string, std::string>> env_entries(const EnvArgument& env) {
  if (!env) return {};
  return {env->begin(), env->end()};
}

// `cwd` when it names an existing folder (links followed); otherwise the child starts in the
// editor's own folder.
inline std::optional<std::string> existing_folder(const std::optional<std::string>& cwd) {
  if (!cwd || cwd->empty()) return std::nullopt;
  auto status = platform::Folder::current().status(*cwd, true);
  if (!status || !status->is_folder()) return std::nullopt;
  return cwd;
}

}  // namespace orbin::sessions
