#pragma once
// The extension diagnostics commands: what clients report of their extensions, the records and
// summaries read back, and the bisect session (the store is extensions/diagnostics.hpp).
#include "core/registry.hpp"

namespace orbin {

void register_extension_diagnostics_commands(CommandRegistry& registry);

}  // namespace orbin
