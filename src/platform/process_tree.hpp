#pragma once
// Ending a process together with everything it started.
#include <sys/types.h>

#include <chrono>
#include <optional>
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

// As kill_process_tree, but only `leader` and the processes of the session it leads that are in
// the process group `group` (a terminal's foreground group): the session's other groups (the
// jobs of a shell) and a descendant that left the session with setsid are spared.
tl::expected<void, TreeKillError> kill_session_group(pid_t leader, pid_t group);

// Waits until no process but `leader` is left in the session it leads, or with `group` in that
// process group of it (processes that have ended and wait to be reaped count as gone), or until
// `deadline`: whether they emptied. `leader` must be an unreaped child of ours. The error is the
// cause when /proc cannot be read.
Result<bool> wait_for_session_to_empty(pid_t leader, std::chrono::steady_clock::time_point deadline,
                                       std::optional<pid_t> group = std::nullopt);

}  // namespace orbin::platform
