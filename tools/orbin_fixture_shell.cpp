// The desktop shell built over the test front end (the product files plus the serving-rule
// fixtures), for the window tests and the bridge benchmark. Console output of the pages goes to
// standard output, where the tests read the pages' reports.
//
//   orbin-fixture-shell [START_PATH] [--probes] [--updater ENDPOINT PUBKEY CA_FILE INSTALL_DIR]
//
// START_PATH is the application path the window "main" opens (default the fixture runner);
// --probes also opens a second window of the application's origin and one of a foreign origin;
// --updater points the self-update at a local test server with a test key, installing into
// INSTALL_DIR. Without it the update check goes to a closed local port: a test run never
// reaches the maker's server.
#include <cstring>
#include <string>

#include "app/app.hpp"
#include "config/asset_serving.hpp"
#include "config/assets.hpp"
#include "platform/hygiene.hpp"
#include "shell/desktop_app_host.hpp"

int main(int argc, char** argv) {
  orbin::platform::apply_process_hygiene();
  orbin::shell::DesktopOptions options;
  options.start_path = "fixture/runner.html";
  options.console_to_stdout = true;
  options.report_timing = true;
  options.report_context_menus = true;
  options.report_page_ends = true;
  options.foreign_origin = "orbin-fixture://other";
  options.updater_for_tests =
      orbin::shell::DesktopOptions::UpdaterForTests{"https://127.0.0.1:9/latest.json", "", "", ""};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--updater") == 0 && i + 4 < argc) {
      options.updater_for_tests =
          orbin::shell::DesktopOptions::UpdaterForTests{argv[i + 1], argv[i + 2], argv[i + 3], argv[i + 4]};
      i += 4;
      continue;
    }
    if (std::strcmp(argv[i], "--probes") == 0) {
      orbin::WindowSpec second;
      second.label = "second";
      second.title = "second";
      second.url = std::string(orbin::config::kAppOrigin) + "/fixture/probe.html";
      orbin::WindowSpec foreign;
      foreign.label = "foreign";
      foreign.title = "foreign";
      foreign.url = options.foreign_origin + "/fixture/probe.html";
      options.extra_windows = {second, foreign};
    } else {
      options.start_path = argv[i];
    }
  }
  orbin::shell::DesktopAppHost host(std::move(options));
  return orbin::run(host, orbin::config::embedded_assets());
}
