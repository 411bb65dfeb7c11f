#pragma once
// Running debug-adapter processes, keyed by a 32-bit id from a counter that starts at 1.

namespace orbin {

class DebugAdapterStore {
 public:
  DebugAdapterStore() = default;
};

}  // namespace orbin
