#pragma once
// The streaming terminal commands (`terminal_*`): start a shell on a pseudo-terminal whose output
// comes as events, write to it, resize and end it, and acknowledge the output the page has
// written (the store is terminal/streaming_store.hpp).
#include "core/registry.hpp"

namespace orbin {

void register_terminal_commands(CommandRegistry& registry);

}  // namespace orbin
