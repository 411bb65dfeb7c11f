#pragma once

namespace orbin::platform {

// Process-wide settings made once at start: SIGPIPE ignored (a closed pipe is an error
// return, not a death), descriptors 0-2 guaranteed open (so no later file lands on them),
// and every inherited descriptor above 2 marked close-on-exec.
void apply_process_hygiene();

}  // namespace orbin::platform
