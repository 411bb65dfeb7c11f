#pragma once
// The buffered terminal commands (`term_*`): start a shell whose output waits in a ring until it
// is read, and the rest of a session's life (the store is terminal/buffered_store.hpp).
#include "core/registry.hpp"

namespace orbin {

void register_term_commands(CommandRegistry& registry);

}  // namespace orbin
