#pragma once
// Buffered terminal sessions, keyed by a handle from a process-wide counter that starts at 1.
#include "core/registry.hpp"

namespace orbin {

class ProcessStore {
 public:
  ProcessStore() = default;
};

// The module's commands: `exec` and the buffered terminal sessions.
void register_process_commands(CommandRegistry& registry);

}  // namespace orbin
