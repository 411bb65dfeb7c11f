#pragma once
// Buffered terminal sessions, keyed by a handle from a process-wide counter that starts at 1.

namespace orbin {

class ProcessStore {
 public:
  ProcessStore() = default;
};

}  // namespace orbin
