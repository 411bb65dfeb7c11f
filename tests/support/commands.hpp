#pragma once
// Test support: the real registry with every module's commands behind the real dispatcher.
#include <memory>
#include <string>

#include "core/dispatch.hpp"
#include "core/json.hpp"
#include "support/capture.hpp"

namespace orbin::testing {

class CommandRunner {
 public:
  CommandRunner() { register_all_commands(registry_); }

  Answer call(const std::string& name, CallBody body) {
    auto box = std::make_shared<AnswerBox>();
    auto c = make_call(name, std::move(body), box);
    if (!dispatcher_.dispatch(c)) return {false, "<not handled>"};
    return box->wait();
  }

  // The answer's JSON value; a failed call fails the test and gives null.
  Json ok(const std::string& name, Json args) {
    Answer a = call(name, std::move(args));
    if (!a.ok) {
      ADD_FAILURE() << name << " failed: " << a.text;
      return Json();
    }
    return Json::parse(a.text);
  }

  // The error text; a call that succeeds fails the test.
  std::string err(const std::string& name, Json args) {
    Answer a = call(name, std::move(args));
    if (a.ok) ADD_FAILURE() << name << " succeeded: " << a.text;
    return a.text;
  }

  AppHandle& app() { return app_.handle; }

 private:
  TestApp app_;
  CommandRegistry registry_;
  Dispatcher dispatcher_{registry_, app_.handle};
};

}  // namespace orbin::testing
