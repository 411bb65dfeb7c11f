/*
 * Gathers the terminal, shell and exec registrations behind one call; it defines no commands
 * itself.
 */
#include "commands/process.hpp"

#include "commands/exec.hpp"
#include "commands/shells.hpp"

namespace orbin {

void register_process_commands(CommandRegistry& registry) {
  register_term_commands(registry);
  register_shell_commands(registry);
  register_exec_command(registry);
}

}  // namespace orbin
