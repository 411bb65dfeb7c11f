#include "core/registry.hpp"

namespace orbin {

void register_all_commands(CommandRegistry& registry) { (void)registry; }

}  // namespace orbin
