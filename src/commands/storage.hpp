#pragma once
// The storage commands over the key-value store (src/storage), which the setup step opens.
#include "core/registry.hpp"
#include "storage/storage_db.hpp"

namespace orbin {

void register_storage_commands(CommandRegistry& registry);

}  // namespace orbin
