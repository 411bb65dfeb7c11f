#pragma once
// The debug-adapter commands: start an adapter, send it messages, end it, list the running ones
// (the store is sessions/debug_adapters.hpp).
#include "core/registry.hpp"

namespace orbin {

void register_debug_commands(CommandRegistry& registry);

}  // namespace orbin
