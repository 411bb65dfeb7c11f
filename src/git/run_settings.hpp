#pragma once
// What git is told before a run so that a folder's own configuration (its `.git` with what that
// includes, a submodule's configuration, the committed `.gitattributes` that name the drivers)
// runs nothing it must not: a folder is data nobody here wrote. git itself says, once per run,
// which of the settings it would run something for are set and in which scope (`git config`,
// which runs nothing), in the folder and in each checked-out submodule below it, since git
// starts its own commands in those; the repository's values are then outranked for the run by
// settings given on git's command line, which also reach the git commands it starts there. The
// user's own values (system, global, the editor's environment) stay in force.
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "platform/process.hpp"

namespace orbin::git {

// Who starts a run decides how much of the repository's configuration git may act on.
enum class Run {
  // The editor's own reads: no hook (of `.git/hooks` or a repository's `core.hooksPath`),
  // file system monitor, filter driver or transport program the repository names runs, and
  // the index is left as it was.
  Reading,
  // A command the user started: git acts as in a terminal in that folder, hooks and filters
  // included, but for the transport programs the repository names.
  AsInTerminal,
};

// Settings given on the command line for one run (each outranks every configuration file),
// and the variables set in git's environment.
struct RunSettings {
  std::vector<std::pair<std::string, std::string>> config;
  std::vector<std::pair<std::string, std::string>> env;
};

// The settings of a run of git in the folder `path`; or, where git must not run there, the
// outcome that stands for the run: git's own failure to read the configuration, or "Not a git
// repository" for a folder whose repository sets its work tree elsewhere than the folder that
// holds it (a downloaded `.git/config` would otherwise have the editor list another folder's
// files). Fails with the start failure of the git that reads the settings.
Result<std::variant<RunSettings, platform::Captured>> settings_for_run(std::string_view path, Run run);

}  // namespace orbin::git
