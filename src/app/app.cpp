/*
 * Carries the application from a bare host to its running loop. `run` fills the shared state,
 * installs the setup step, menu handler and dispatcher, and builds the context before it enters
 * the loop. The host then calls `setup_app`, which opens the database and adds it to the same
 * state. Commands are looked up in one registry, which also says which state objects to make.
 */
#include "app/app.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/menu.hpp"
#include "commands/window.hpp"
#include "core/dispatch.hpp"
#include "core/window_host.hpp"
#include "platform/dirs.hpp"
#include "platform/folder.hpp"
#include "platform/thread.hpp"
#include "storage/storage_db.hpp"

namespace orbin {

namespace {
// 8 x 1,024 x 1,024 bytes, the 8 MiB named in the error message below.
constexpr std::size_t kContextStackBytes = 8388608;
}

void fail_startup(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::exit(1);
}

const CommandRegistry& command_registry() {
  // A local static is built on first use, once even if several threads ask together.
  static const CommandRegistry registry = [] {
    CommandRegistry r;
    register_all_commands(r);
    return r;
  }();
  return registry;
}

Result<void> setup_app(AppHandle& app) {
  auto base = dirs::user_data_dir();
  if (!base) fail_startup("failed to resolve app data dir");
  std::filesystem::path data_dir = *base / std::string(config::kIdentifier);
  // A failure here shows up as the database open error of the next step.
  (void)platform::make_folders(data_dir.native());
  app.set_data_dir(data_dir);
  app.set_resource_dir(dirs::executable_dir());

  auto database = storage::StorageDb::open(data_dir / std::string(storage::kStorageFileName));
  if (!database) fail_startup(fmt::format("failed to initialize storage database: {}", database.error()));

  WindowHost* windows = app.windows();
  const auto main_label = config::kMainWindowLabel;
  if (windows && windows->exists(main_label)) {
    // Before the window is shown, so that it does not appear in one place and then jump to
    // another.
    restore_window_state(*windows, main_label, **database);
    // Shown whether or not a saved geometry applied; a refused show leaves start-up going.
    (void)windows->show(main_label);
  }

  // Comes after the restore above: once moved from, `database` can no longer be used here.
  app.state().manage(std::move(*database));

  if (windows) {
    if (auto installed = windows->set_menu(build_native_menu()); !installed) return fail(installed.error());
  }
  return {};
}

int run(AppHost& host, const StartupSeams& seams) { return run(host, config::AssetTable{}, seams); }

int run(AppHost& host, const config::AssetTable& assets, const StartupSeams& seams) {
  host.register_addon(Addon::Dialogs);
  host.register_addon(Addon::Opener);
  host.register_addon(Addon::Updater);

  ManagedState& state = host.app().state();
  for (const StateMaker& maker : command_registry().state_makers()) {
    auto replaced = seams.state.find(maker.type);
    // A replacement is called instead of the module's own maker, which then does not run at all.
    auto made = replaced != seams.state.end() ? replaced->second() : maker.make();
    if (!made) fail_startup(fmt::format("{}: {}", maker.failure, made.error()));
    state.manage(maker.type, std::move(*made));
  }

  host.install_setup(&setup_app);
  host.install_menu_handler(&on_native_menu_event);
  auto dispatcher = std::make_shared<Dispatcher>(command_registry(), host.app());
  // The handler shares ownership, so the dispatcher lives as long as any copy of it.
  host.install_dispatcher([dispatcher](CommandCall& call) { return dispatcher->dispatch(call); });

  std::unique_ptr<config::AppContext> context;
  auto started = platform::run_on_thread_with_stack(
      kContextStackBytes, [&] { context = std::make_unique<config::AppContext>(config::build_app_context(assets)); });
  if (!started) fail_startup(fmt::format("unable to create thread with 8MiB stack: {}", started.error()));

  if (auto built = host.build(std::move(context)); !built)
    fail_startup(fmt::format("error while running the application: {}", built.error()));
  return host.run_loop();
}

}  // namespace orbin
