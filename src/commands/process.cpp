#include "commands/process.hpp"

#include "commands/exec.hpp"

namespace orbin {

void register_process_commands(CommandRegistry& registry) { register_exec_command(registry); }

}  // namespace orbin
