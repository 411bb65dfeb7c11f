#pragma once
// The in-memory word index of one workspace root.

namespace orbin {

class IndexStore {
 public:
  IndexStore() = default;
};

}  // namespace orbin
