// The one place that lists the command modules, in the order of the command table. Each
// module declares `void register_<module>_commands(CommandRegistry&)` in its header and adds
// its include and its call below its own name.
#include "core/registry.hpp"

// fs
#include "commands/fs.hpp"
// path
#include "commands/path.hpp"
// text
#include "commands/text.hpp"
// crypto
#include "commands/crypto.hpp"
// terminal
#include "commands/terminal.hpp"
// process
#include "commands/process.hpp"
// search
#include "commands/search.hpp"
// window
#include "commands/window.hpp"
// os
#include "commands/os.hpp"
// storage
#include "commands/storage.hpp"
// git
#include "commands/git.hpp"
// extension_platform
#include "commands/extension_platform.hpp"
// proxy
#include "commands/proxy.hpp"
// debug
#include "commands/debug.hpp"
// tasks
#include "commands/tasks.hpp"
// watch
#include "commands/watch.hpp"
// extensions
#include "commands/extensions.hpp"
// extension_wasm
#include "commands/extension_wasm.hpp"
// extension_diagnostics
#include "commands/extension_diagnostics.hpp"
// logging
#include "commands/logging.hpp"
// index
#include "commands/index.hpp"

namespace orbin {

void register_all_commands(CommandRegistry& registry) {
  // fs
  register_fs_commands(registry);
  // path
  register_path_commands(registry);
  // text
  register_text_commands(registry);
  // crypto
  register_crypto_commands(registry);
  // terminal
  register_terminal_commands(registry);
  // process
  register_process_commands(registry);
  // search
  register_search_commands(registry);
  // window
  register_window_commands(registry);
  // os
  register_os_commands(registry);
  // storage
  register_storage_commands(registry);
  // git
  register_git_commands(registry);
  // extension_platform
  register_extension_platform_commands(registry);
  // proxy
  register_proxy_commands(registry);
  // debug
  register_debug_commands(registry);
  // tasks
  register_tasks_commands(registry);
  // watch
  register_watch_commands(registry);
  // extensions
  register_extensions_commands(registry);
  // extension_wasm
  register_extension_wasm_commands(registry);
  // extension_diagnostics
  register_extension_diagnostics_commands(registry);
  // logging
  register_logging_commands(registry);
  // index
  register_index_commands(registry);
}

}  // namespace orbin
