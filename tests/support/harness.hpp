#pragma once
// Test support: the real command registry (every module's commands) and dispatcher over a
// recording application, and waiting for events. The application is never freed: reader
// threads of child processes may still hold it when a test ends.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "core/dispatch.hpp"
#include "core/json_args.hpp"
#include "support/capture.hpp"

namespace orbin::testing {

class CommandHarness {
 public:
  CommandHarness() : app_(*new TestApp), dispatcher_(command_registry(), app_.handle) {}

  // The application as the commands see it, and the events it recorded.
  AppHandle& app() { return app_.handle; }
  RecordingEventSink& events() { return app_.events; }
  template <class T>
  void manage(std::shared_ptr<T> object) {
    app_.state.manage(std::move(object));
  }

  // `body` is JSON arguments or a raw byte body.
  Answer call(const std::string& name, CallBody body, std::vector<RepeatedKey> repeated_keys = {}) {
    auto box = std::make_shared<AnswerBox>();
    auto c = make_call(name, std::move(body), box);
    c.repeated_keys = std::move(repeated_keys);
    if (!dispatcher_.dispatch(c)) return {false, "<not registered>"};
    return box->wait();
  }
  Answer call(const std::string& name, Json args, std::vector<RepeatedKey> repeated_keys = {}) {
    return call(name, CallBody(std::move(args)), std::move(repeated_keys));
  }

  // The arguments as JSON text, parsed as the IPC layer parses them.
  Answer call_text(const std::string& name, const std::string& args) {
    std::vector<RepeatedKey> repeated_keys;
    auto parsed = parse_call_arguments(args, &repeated_keys);
    EXPECT_TRUE(parsed) << args;
    return call(name, parsed ? *parsed : Json(), std::move(repeated_keys));
  }
  // The successful answer parsed, or a test failure naming the error.
  Json ok(const std::string& name, const Json& args = Json::object()) {
    return expect_ok(name, args.dump(), call(name, args));
  }
  Json ok_text(const std::string& name, const std::string& args) {
    return expect_ok(name, args, call_text(name, args));
  }
  // The error text, or a test failure naming the answer.
  std::string err(const std::string& name, const Json& args = Json::object()) {
    return expect_err(name, args.dump(), call(name, args));
  }
  std::string err_text(const std::string& name, const std::string& args) {
    return expect_err(name, args, call_text(name, args));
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
  static Json expect_ok(const std::string& name, const std::string& args, const Answer& a) {
    EXPECT_TRUE(a.ok) << name << " " << args << ": " << a.text.substr(0, 300);
    return a.ok ? Json::parse(a.text) : Json();
  }
  static std::string expect_err(const std::string& name, const std::string& args, const Answer& a) {
    EXPECT_FALSE(a.ok) << name << " " << args << " answered " << a.text.substr(0, 300);
    return a.ok ? std::string() : a.text;
  }

  TestApp& app_;
  Dispatcher dispatcher_;
};

}  // namespace orbin::testing
