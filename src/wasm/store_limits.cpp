/*
 * Turns optional environment variables into byte limits for extension memory and for compiles, and
 * fills in the per-store limits of the C API from them. Each setting starts at its default and is
 * overwritten only by a usable value, so a bad variable costs a warning. The total and compile
 * limits stay out of the per-store struct.
 */
#include "wasm/store_limits.hpp"

#include <charconv>

#include "core/log.hpp"

namespace orbin::wasm {

void read_mib(const platform::Environment& env, std::string_view name, std::uint64_t& bytes) {
  auto text = env.get(name);
  if (!text) return;
  std::uint64_t mib = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), mib);
  // Text left after the digits, as in "512MB", is refused; the cap of 2^44 - 1 keeps the
  // multiplication by 2^20 within 64 bits.
  if (error != std::errc{} || end != text->data() + text->size() || mib == 0 || mib > (UINT64_MAX >> 20)) {
    log::warn(log::kExtensionWasm, "{} is not a positive number of MiB: {}; keeping {} MiB", name, *text, bytes / kMiB);
    return;
  }
  bytes = mib * kMiB;
}

MemoryLimits MemoryLimits::from_environment() {
  MemoryLimits limits;
  const auto& env = platform::Environment::startup();
  read_mib(env, "ORBIN_WASM_MEMORY_LIMIT_MB", limits.extension_bytes);
  read_mib(env, "ORBIN_WASM_TOTAL_MEMORY_LIMIT_MB", limits.total_bytes);
  read_mib(env, "ORBIN_WASM_COMPILE_MEMORY_LIMIT_MB", limits.compile_bytes);
  return limits;
}

orbin_store_limits_t store_limits(const MemoryLimits& memory) {
  return orbin_store_limits_t{.memory_bytes = memory.extension_bytes,
                              .table_elements = 10'000'000,
                              .instances = 1000,
                              .tables = 1000,
                              .memories = 100};
}

}  // namespace orbin::wasm
