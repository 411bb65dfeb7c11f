#pragma once
// The extensions that discovery finds.
#include "core/registry.hpp"

namespace orbin {

void register_extensions_commands(CommandRegistry& registry);

}  // namespace orbin
