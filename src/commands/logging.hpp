#pragma once
// The logging commands: loggers the front end creates over a file, writes lines to and drops
// (the store is sessions/loggers.hpp).
#include "core/registry.hpp"

namespace orbin {

void register_logging_commands(CommandRegistry& registry);

}  // namespace orbin
