#include "wasm/store_limits.hpp"

#include <charconv>
#include <string_view>

#include "core/log.hpp"
#include "platform/process.hpp"

namespace orbin::wasm {

namespace {

void read_mib(std::string_view name, std::uint64_t& bytes) {
  auto text = platform::Environment::startup().get(name);
  if (!text) return;
  std::uint64_t mib = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), mib);
  if (error != std::errc{} || end != text->data() + text->size() || mib == 0 || mib > (UINT64_MAX >> 20)) {
    log::warn(log::kExtensionWasm, "{} is not a positive number of MiB: {}; keeping {} MiB", name, *text, bytes / kMiB);
    return;
  }
  bytes = mib * kMiB;
}

}  // namespace

MemoryLimits MemoryLimits::from_environment() {
  MemoryLimits limits;
  read_mib("ORBIN_WASM_MEMORY_LIMIT_MB", limits.extension_bytes);
  read_mib("ORBIN_WASM_TOTAL_MEMORY_LIMIT_MB", limits.total_bytes);
  read_mib("ORBIN_WASM_COMPILE_MEMORY_LIMIT_MB", limits.compile_bytes);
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
