#include "wasm/host/settings.hpp"

#include <cstdint>

#include "platform/dirs.hpp"
#include "text/utf8.hpp"
#include "wasm/store_limits.hpp"

namespace orbin::wasm {

bool HostStateBudget::take(std::size_t bytes) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void HostStateBudget::give_back(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

HostSettings HostSettings::from_environment(const platform::Environment& env) {
  HostSettings settings;
  settings.data_dir = dirs::user_data_dir();
  if (auto shell = env.get("SHELL"); shell && utf8::is_valid(*shell)) settings.shell = std::string(*shell);
  settings.app_root = dirs::executable_folder();
  settings.bridge.environment = env;
  std::uint64_t budget = kTotalHostStateBytes;
  read_mib(env, "ORBIN_WASM_TOTAL_HOST_STATE_MB", budget);
  settings.budget = std::make_shared<HostStateBudget>(static_cast<std::size_t>(budget));
  return settings;
}

}  // namespace orbin::wasm
