#pragma once
// The watch commands: start a session over paths with its options, change its ignore patterns,
// end it, list the running ones (the store is sessions/watch.hpp).
#include "core/registry.hpp"

namespace orbin {

void register_watch_commands(CommandRegistry& registry);

}  // namespace orbin
