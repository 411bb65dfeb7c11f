#pragma once
// The task commands: start a program (through /bin/sh by default), end its tree, list the
// running ones (the store is sessions/tasks.hpp).
#include "core/registry.hpp"

namespace orbin {

void register_tasks_commands(CommandRegistry& registry);

}  // namespace orbin
