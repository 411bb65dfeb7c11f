#pragma once
// What start-up needs of the host it runs in. The desktop host (GTK/WebKit) and the headless one
// (tools and tests) both implement it, so one `run` drives either.
#include <functional>
#include <memory>
#include <string_view>

#include "config/app_context.hpp"
#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "core/result.hpp"

namespace orbin {

enum class Addon { Dialogs, Opener, Updater };

using SetupStep = std::function<Result<void>(AppHandle&)>;
using MenuHandler = std::function<void(AppHandle&, std::string_view item_id)>;
using CommandHandler = std::function<bool(CommandCall&)>;

class AppHost {
 public:
  virtual ~AppHost() = default;

  virtual void register_addon(Addon addon) = 0;
  virtual AppHandle& app() = 0;

  virtual void install_setup(SetupStep step) = 0;
  virtual void install_menu_handler(MenuHandler handler) = 0;
  virtual void install_dispatcher(CommandHandler dispatcher) = 0;

  // Takes the application context; the error is the host's cause.
  virtual Result<void> build(std::unique_ptr<config::AppContext> context) = 0;

  // Creates the configured windows, runs the setup step, then runs the event loop. The
  // desktop loop ends only with the process; the headless one returns its exit status.
  virtual int run_loop() = 0;
};

}  // namespace orbin
