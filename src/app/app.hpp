#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <typeindex>

#include "app/app_host.hpp"
#include "core/registry.hpp"

namespace orbin {

struct StartupSeams {
  // State objects made in place of the modules' own, by type (tests make one fail).
  std::map<std::type_index, StateFactory> state;

  template <class T>
  void replace_state(std::function<Result<std::shared_ptr<T>>()> make) {
    state[std::type_index(typeid(T))] = state_factory<T>(std::move(make));
  }
};

// The application's entry routine: registers the add-ons, makes the modules' state objects in
// the order they declare them, installs the setup step, menu handler and dispatcher, builds the
// context on an 8 MiB stack and runs the host's loop. Start-up failures end the process.
// `assets` is the front end the host serves (the executable's embedded table).
int run(AppHost& host, const config::AssetTable& assets, const StartupSeams& seams = {});
int run(AppHost& host, const StartupSeams& seams = {});

// The setup step, run once on the loop's thread when the loop starts.
Result<void> setup_app(AppHandle& app);

// Prints the message (and cause) to stderr and ends the process with status 1.
[[noreturn]] void fail_startup(std::string_view message);

// The registry with every landed module attached; built once.
const CommandRegistry& command_registry();

}  // namespace orbin
