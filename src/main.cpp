// The editor: the desktop shell serving the embedded front end.
#include <cstdlib>
#include <string_view>

#include "app/app.hpp"
#include "config/assets.hpp"
#include "platform/hygiene.hpp"
#include "shell/desktop_app_host.hpp"

int main() {
  orbin::platform::apply_process_hygiene();
  orbin::shell::DesktopOptions options;
  const char* timing = std::getenv("ORBIN_STARTUP_TIMING");
  // Only the exact text 1 turns the timing report on; getenv gives null for an unset variable,
  // which must be ruled out before building a string_view.
  options.report_timing = timing && std::string_view(timing) == "1";
  orbin::shell::DesktopAppHost host(std::move(options));
  return orbin::run(host, orbin::config::embedded_assets());
}
