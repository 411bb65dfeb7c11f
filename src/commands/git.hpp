#pragma once
// The git commands: status, history, staging, branches, remotes, stash, network operations,
// the guarded `git_run` and `git_clone`.
#include "core/registry.hpp"

namespace orbin {

void register_git_commands(CommandRegistry& registry);

}  // namespace orbin
