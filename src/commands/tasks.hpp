#pragma once
// Running task processes, keyed by a 32-bit id from a counter that starts at 1.

namespace orbin {

class TaskProcessStore {
 public:
  TaskProcessStore() = default;
};

}  // namespace orbin
