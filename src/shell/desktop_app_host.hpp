#pragma once
// The desktop host: GTK 3 windows holding WebKitGTK web views, the application's origin
// served from the embedded front end, and the command bridge.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_host.hpp"
#include "core/window_host.hpp"

namespace orbin::shell {

class Shell;

struct DesktopOptions {
  // The page the window "main" opens, as an application path.
  std::string start_path = "index.html";
  // The page's console messages go to standard output (test runs read them there).
  bool console_to_stdout = false;
  // Another scheme serving the same files from an origin of its own, "scheme://host"
  // (test runs load foreign pages from it); empty for none.
  std::string foreign_origin;
  // Windows opened right after "main" (test runs).
  std::vector<WindowSpec> extra_windows;
  // Prints "orbin-timing <what> <unix ms>" lines on standard error for start-up timing.
  bool report_timing = false;
  // Prints "orbin-context-menu [names]" on standard error for each context menu the web view
  // would show, with the names of the items it keeps (test runs).
  bool report_context_menus = false;
  // Prints "orbin-page-ended {label, text, reload}" on standard error when a window's web
  // process ends, with what the window says about it (test runs).
  bool report_page_ends = false;
  // Test runs only: the self-update asks a local HTTPS server (reached on loopback, its
  // certificate trusted through `ca_file`), checks against a test key and installs into
  // `install_dir` (empty: the executable's folder). The editor never sets it, and no page can.
  struct UpdaterForTests {
    std::string endpoint;
    std::string public_key;
    std::string ca_file;
    std::string install_dir;
  };
  std::optional<UpdaterForTests> updater_for_tests;
};

class DesktopAppHost : public AppHost {
 public:
  explicit DesktopAppHost(DesktopOptions options = {});
  ~DesktopAppHost() override;

  void register_addon(Addon addon) override;
  AppHandle& app() override;
  void install_setup(SetupStep step) override;
  void install_menu_handler(MenuHandler handler) override;
  void install_dispatcher(CommandHandler dispatcher) override;
  Result<void> build(std::unique_ptr<config::AppContext> context) override;
  int run_loop() override;

 private:
  std::unique_ptr<Shell> shell_;
};

}  // namespace orbin::shell
