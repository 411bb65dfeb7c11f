#pragma once
// The extension platform: the bootstrap, the supervised Node.js extension host (status,
// restart, stop) and its initialisation data.
#include "core/registry.hpp"
#include "extensions/supervisor.hpp"

namespace orbin {

void register_extension_platform_commands(CommandRegistry& registry);

}  // namespace orbin
