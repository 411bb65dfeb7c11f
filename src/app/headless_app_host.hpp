#pragma once
// A host without windows, for tools and tests: the same start-up order, the setup step
// run at once, then a caller-given body in place of the window event loop.
#include <functional>

#include "app/app_host.hpp"

namespace orbin {

class HeadlessAppHost : public AppHost {
 public:
  // `body` runs on the calling thread as the "event loop"; its value is the exit status.
  HeadlessAppHost(EventSink& events, std::function<int(HeadlessAppHost&)> body);

  void register_addon(Addon addon) override { addons_.push_back(addon); }
  AppHandle& app() override { return app_; }
  void install_setup(SetupStep step) override { setup_ = std::move(step); }
  void install_menu_handler(MenuHandler handler) override { menu_ = std::move(handler); }
  void install_dispatcher(CommandHandler dispatcher) override { dispatcher_ = std::move(dispatcher); }
  Result<void> build(std::unique_ptr<config::AppContext> context) override;
  int run_loop() override;

  // Dispatches one call; a name that matches none is answered "Command {} not found".
  void call(CommandCall call);

  const std::vector<Addon>& addons() const { return addons_; }
  const config::AppContext* context() const { return context_.get(); }
  TaskPool& tasks() { return tasks_; }

 private:
  ManagedState state_;
  TaskPool tasks_;
  AppHandle app_;
  std::function<int(HeadlessAppHost&)> body_;
  std::vector<Addon> addons_;
  SetupStep setup_;
  MenuHandler menu_;
  CommandHandler dispatcher_;
  std::unique_ptr<config::AppContext> context_;
};

}  // namespace orbin
