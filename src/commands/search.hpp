#pragma once
// The search commands: files by fuzzy name and text by line below a folder (src/search).
#include "core/registry.hpp"

namespace orbin {

void register_search_commands(CommandRegistry& registry);

}  // namespace orbin
