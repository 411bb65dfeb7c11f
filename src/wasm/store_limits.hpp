#pragma once
// What an extension's store may take of the machine beside its time: all its linear memories
// together, its table elements, instances, tables and memories; what the stores of one runtime
// may take together; and what compiling a component may take. A guest past a limit sees `memory.grow` fail; an
// instantiation whose memories need more fails to load ("... exceeds memory limits").
#include <orbin_capi.h>

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/process.hpp"
#include "wasm/handles.hpp"

namespace orbin::wasm {

inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

struct MemoryLimits {
  std::uint64_t extension_bytes = 1024 * kMiB;
  std::uint64_t total_bytes = 4096 * kMiB;
  // What the compiles at once may take together (wasm/compile.hpp).
  std::uint64_t compile_bytes = 2048 * kMiB;

  // ORBIN_WASM_MEMORY_LIMIT_MB (each extension), ORBIN_WASM_TOTAL_MEMORY_LIMIT_MB (all of
  // them) and ORBIN_WASM_COMPILE_MEMORY_LIMIT_MB, in MiB; a value that is not a positive number
  // keeps the default, with a warning.
  static MemoryLimits from_environment();
};

// Sets `bytes` from the variable `name` of `env`, a positive number of MiB; unset, or not such a
// number (with a warning), it keeps `bytes`.
void read_mib(const platform::Environment& env, std::string_view name, std::uint64_t& bytes);

using MemoryPoolHandle = Handle<const orbin_memory_pool_t, orbin_memory_pool_delete>;

// Everything a new extension store is given by its runtime.
struct ExtensionBounds {
  std::chrono::milliseconds call_bound;
  const orbin_memory_pool_t* pool;  // the runtime's total, shared by its stores
  orbin_store_limits_t store;
};

// The limits of one store under `memory`; the counts are far above what a real extension
// declares and only keep a hostile one from multiplying its reservations.
orbin_store_limits_t store_limits(const MemoryLimits& memory);

}  // namespace orbin::wasm
