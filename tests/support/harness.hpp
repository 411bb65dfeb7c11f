#pragma once
// Test support: the real command registry and dispatcher over a recording application, and
// waiting for events. The application is never freed: reader threads of child processes may
// still hold it when a test ends.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/dispatch.hpp"
#include "lib/app.hpp"
#include "support/capture.hpp"

namespace orbin::testing {

class CommandHarness {
 public:
  CommandHarness() : app_(*new TestApp), dispatcher_(command_registry(), app_.handle) {}

  TestApp& app() { return app_; }
  template <class T>
  void manage(std::shared_ptr<T> object) {
    app_.state.manage(std::move(object));
  }

  Answer call(const std::string& name, Json args) {
    auto box = std::make_shared<AnswerBox>();
    auto c = make_call(name, std::move(args), box);
    if (!dispatcher_.dispatch(c)) return {false, "<not registered>"};
    return box->wait();
  }

  using Events = std::vector<RecordingEventSink::Event>;
  // Waits until `done` holds for the events so far; answers them either way.
  Events wait_for(const std::function<bool(const Events&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto events = app_.events.events();
      if (done(events) || std::chrono::steady_clock::now() >= until) return events;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Waits for an event named `name` whose payload has `key` == `value`.
  Events wait_for_event(const std::string& name, const std::string& key, const Json& value,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return wait_for(
        [&](const Events& events) {
          for (const auto& e : events)
            if (e.name == name && e.payload.value(key, Json()) == value) return true;
          return false;
        },
        timeout);
  }

 private:
  TestApp& app_;
  Dispatcher dispatcher_;
};

}  // namespace orbin::testing
