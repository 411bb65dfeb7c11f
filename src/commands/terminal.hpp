#pragma once
// Streaming terminal sessions, keyed by a 32-bit id from a counter that starts at 1.

namespace orbin {

class TerminalStore {
 public:
  TerminalStore() = default;
};

}  // namespace orbin
