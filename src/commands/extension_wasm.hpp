#pragma once
// The WebAssembly component runtime: loaded extensions, the mirrored documents and workspace
// folders, behind one mutex.
#include <memory>

#include "core/result.hpp"

namespace orbin {

class WasmExtensionRuntime {
 public:
  // Builds the component engine and its linker; the error names the step that failed.
  static Result<std::shared_ptr<WasmExtensionRuntime>> create();
};

}  // namespace orbin
