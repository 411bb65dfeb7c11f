#pragma once
// File-watch sessions, keyed by a 32-bit id from a counter that starts at 1.

namespace orbin {

class WatchStore {
 public:
  WatchStore() = default;
};

}  // namespace orbin
