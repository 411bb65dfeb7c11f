/*
 * Builds the settings every extension's host state starts from, out of the user's folders and the
 * given environment. Unusable values do not stop the start: a bad shell is left unset and a bad
 * share falls back to the default. The budget is made last, from the total and the share, and
 * copies of the settings point to the same one.
 */
#include "wasm/host/settings.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>

#include "core/log.hpp"
#include "platform/dirs.hpp"
#include "text/utf8.hpp"
#include "wasm/store_limits.hpp"

namespace orbin::wasm {

namespace {

// The share of one extension from `name`, a whole number from 1 to 100; unset, or not such a
// number (with a warning), the default.
unsigned share_percent(const platform::Environment& env, std::string_view name) {
  auto text = env.get(name);
  if (!text) return kHostStateSharePercent;
  unsigned percent = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), percent);
  // The end check refuses trailing text, so "50%" fails although 50 was read; "0" and "101" parse
  // but fail the range.
  if (error != std::errc{} || end != text->data() + text->size() || percent == 0 || percent > 100) {
    log::warn(log::kExtensionWasm, "{} is not a whole number from 1 to 100: {}; keeping {}", name, *text,
              kHostStateSharePercent);
    return kHostStateSharePercent;
  }
  return percent;
}

}  // namespace

HostSettings HostSettings::from_environment(const platform::Environment& env) {
  HostSettings settings;
  settings.data_dir = dirs::user_data_dir();
  if (auto shell = env.get("SHELL"); shell && utf8::is_valid(*shell)) settings.shell = std::string(*shell);
  settings.app_root = dirs::executable_folder();
  settings.bridge.environment = env;
  std::uint64_t budget = kTotalHostStateBytes;
  read_mib(env, "ORBIN_WASM_TOTAL_HOST_STATE_MB", budget);
  settings.budget = std::make_shared<HostStateBudget>(static_cast<std::size_t>(budget),
                                                      share_percent(env, "ORBIN_WASM_HOST_STATE_SHARE_PERCENT"));
  return settings;
}

}  // namespace orbin::wasm
