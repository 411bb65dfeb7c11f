#pragma once
// Test support: one command module's bodies behind the real dispatcher, with helpers that
// call a command and expect an answer or an error.
#include <gtest/gtest.h>

#include <string>

#include "core/dispatch.hpp"
#include "core/json_args.hpp"
#include "support/capture.hpp"

namespace orbin::testing {

class CommandHarness {
 public:
  explicit CommandHarness(void (*register_module)(CommandRegistry&)) { register_module(registry_); }

  TestApp& app() { return app_; }

  Answer call(const std::string& name, CallBody body) {
    auto box = std::make_shared<AnswerBox>();
    auto c = make_call(name, std::move(body), box);
    if (!dispatcher_.dispatch(c)) return {false, "<not registered>"};
    return box->wait();
  }
  // The arguments as JSON text, parsed as the IPC layer parses them.
  Answer call_text(const std::string& name, const std::string& args) {
    auto parsed = parse_call_arguments(args);
    EXPECT_TRUE(parsed) << args;
    return call(name, parsed ? *parsed : Json());
  }

  // The successful answer parsed, or a test failure naming the error.
  Json ok(const std::string& name, const Json& args = Json::object()) {
    return expect_ok(name, args.dump(), call(name, args));
  }
  Json ok_text(const std::string& name, const std::string& args) {
    return expect_ok(name, args, call_text(name, args));
  }
  std::string err(const std::string& name, const Json& args = Json::object()) {
    return expect_err(name, args.dump(), call(name, args));
  }
  std::string err_text(const std::string& name, const std::string& args) {
    return expect_err(name, args, call_text(name, args));
  }

 private:
  static Json expect_ok(const std::string& name, const std::string& args, const Answer& a) {
    EXPECT_TRUE(a.ok) << name << " " << args << ": " << a.text;
    return a.ok ? Json::parse(a.text) : Json();
  }
  static std::string expect_err(const std::string& name, const std::string& args, const Answer& a) {
    EXPECT_FALSE(a.ok) << name << " " << args << " answered " << a.text.substr(0, 300);
    return a.ok ? std::string() : a.text;
  }

  TestApp app_;
  CommandRegistry registry_;
  Dispatcher dispatcher_{registry_, app_.handle};
};

}  // namespace orbin::testing
