// The one place that lists the command modules. Each module declares
// `void register_<module>_commands(CommandRegistry&)` in its header, attaches its commands to
// their rows of the command table there and declares its state objects; start-up makes those
// in the order the modules come here, so the modules with state come first, in that order.
// Where a module's commands sit in the table does not depend on this order.
#include "commands/crypto.hpp"
#include "commands/debug.hpp"
#include "commands/exec.hpp"
#include "commands/extension_diagnostics.hpp"
#include "commands/extension_platform.hpp"
#include "commands/extension_wasm.hpp"
#include "commands/extensions.hpp"
#include "commands/fs.hpp"
#include "commands/git.hpp"
#include "commands/index.hpp"
#include "commands/logging.hpp"
#include "commands/os.hpp"
#include "commands/path.hpp"
#include "commands/proxy.hpp"
#include "commands/search.hpp"
#include "commands/shells.hpp"
#include "commands/storage.hpp"
#include "commands/tasks.hpp"
#include "commands/term.hpp"
#include "commands/terminal.hpp"
#include "commands/text.hpp"
#include "commands/watch.hpp"
#include "commands/window.hpp"
#include "core/registry.hpp"

namespace orbin {

void register_all_commands(CommandRegistry& registry) {
  register_terminal_commands(registry);
  register_term_commands(registry);
  register_debug_commands(registry);
  register_tasks_commands(registry);
  register_watch_commands(registry);
  register_index_commands(registry);
  register_logging_commands(registry);
  register_extension_platform_commands(registry);
  register_extension_diagnostics_commands(registry);
  register_extension_wasm_commands(registry);
  // The modules without state objects made at start-up (the storage database opens in the
  // setup step, app/app.cpp, as the data folder is known only then).
  register_shells_commands(registry);
  register_exec_commands(registry);
  register_fs_commands(registry);
  register_path_commands(registry);
  register_text_commands(registry);
  register_crypto_commands(registry);
  register_search_commands(registry);
  register_window_commands(registry);
  register_os_commands(registry);
  register_storage_commands(registry);
  register_git_commands(registry);
  register_proxy_commands(registry);
  register_extensions_commands(registry);
}

}  // namespace orbin
