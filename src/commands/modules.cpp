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
// terminal
// process
// search
// window
// os
// storage
// git
// extension_platform
// proxy
// debug
// tasks
// watch
// extensions
// extension_wasm
// extension_diagnostics
// logging
// index

namespace orbin {

void register_all_commands(CommandRegistry& registry) {
  // fs
  register_fs_commands(registry);
  // path
  register_path_commands(registry);
  // text
  register_text_commands(registry);
  // crypto
  // terminal
  // process
  // search
  // window
  // os
  // storage
  // git
  // extension_platform
  // proxy
  // debug
  // tasks
  // watch
  // extensions
  // extension_wasm
  // extension_diagnostics
  // logging
  // index
  (void)registry;
}

}  // namespace orbin
