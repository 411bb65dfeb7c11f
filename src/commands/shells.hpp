#pragma once
// The shell commands: the shells of the system, the default one, and the zsh integration folder.
#include "core/registry.hpp"

namespace orbin {

void register_shells_commands(CommandRegistry& registry);

}  // namespace orbin
