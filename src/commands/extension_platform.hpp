#pragma once
// The supervised Node.js extension host, if one runs, and the count of hosts found dead.

namespace orbin {

class ExtensionPlatformSupervisor {
 public:
  ExtensionPlatformSupervisor() = default;
};

}  // namespace orbin
