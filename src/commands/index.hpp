#pragma once
// The index commands over the word index of src/index; the store is the index itself.
#include "core/registry.hpp"
#include "index/index.hpp"

namespace orbin {

void register_index_commands(CommandRegistry& registry);

}  // namespace orbin
