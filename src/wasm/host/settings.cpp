#include "wasm/host/settings.hpp"

#include "text/utf8.hpp"
#include "platform/dirs.hpp"
#include "platform/process.hpp"

namespace orbin::wasm {

HostSettings HostSettings::from_environment() {
  HostSettings settings;
  settings.data_dir = dirs::user_data_dir();
  if (auto shell = platform::Environment::startup().get("SHELL"); shell && utf8::is_valid(*shell))
    settings.shell = std::string(*shell);
  settings.app_root = dirs::executable_folder();
  return settings;
}

}  // namespace orbin::wasm
