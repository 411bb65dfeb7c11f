#pragma once
// Ending a process together with everything it started.
#include <sys/types.h>

#include <string>

#include "core/result.hpp"

namespace orbin::platform {

struct TreeKillError {
  // /proc could not be read: nothing was killed.
  bool scan_failed = false;
  std::string cause;
};

// SIGKILL to `root` and to every process below it: its descendants by parent, and every
// process in the session `root` leads (job-control shells move jobs into process groups of
// their own, and a job whose parent has gone is no longer a descendant). Each is signalled
// through a pidfd opened and checked first, so a pid recycled meanwhile is never hit; one
// rescan catches processes forked during the kill. `root` must be an unreaped child of ours.
// A tree that has already ended counts as killed.
tl::expected<void, TreeKillError> kill_process_tree(pid_t root);

}  // namespace orbin::platform
