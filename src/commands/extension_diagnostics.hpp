#pragma once
// Per-extension activation, error and provider-call records and the bisect session.

namespace orbin {

class ExtensionDiagnosticsStore {
 public:
  ExtensionDiagnosticsStore() = default;
};

}  // namespace orbin
