#include "commands/process.hpp"

#include "commands/shells.hpp"

namespace orbin {

void register_process_commands(CommandRegistry& registry) {
  register_term_commands(registry);
  register_shell_commands(registry);
}

}  // namespace orbin
