/*
 * Each test gets a fresh diagnostics store with the commands registered on it. call() sends one
 * command and waits for its answer; ok() and err() also check the outcome, and the reporting
 * helpers and status_of() build on ok(). A failed check does not end the test, so ok() then
 * returns a null Json.
 */
#pragma once
// The diagnostics commands driven through the real dispatcher with JSON argument text.
#include <gtest/gtest.h>

#include <string>

#include "commands/extension_diagnostics.hpp"
#include "core/dispatch.hpp"
#include "core/json_args.hpp"
#include "support/capture.hpp"

namespace orbin::testing {

class DiagnosticsCommands : public ::testing::Test {
 protected:
  DiagnosticsCommands() {
    app_.state.manage(std::make_shared<ExtensionDiagnosticsStore>());
    register_extension_diagnostics_commands(registry_);
  }

  Answer call(const std::string& name, const std::string& args = "{}") {
    auto parsed = parse_call_arguments(args);
    EXPECT_TRUE(parsed) << args;
    auto box = std::make_shared<AnswerBox>();
    auto c = make_call(name, parsed ? *parsed : Json(), box);
    // A call that was not dispatched gets an answer made up here instead of waiting on the box.
    if (!dispatcher_.dispatch(c)) return {false, "<not registered>"};
    return box->wait();
  }
  Json ok(const std::string& name, const std::string& args = "{}") {
    auto a = call(name, args);
    EXPECT_TRUE(a.ok) << name << " " << args << ": " << a.text;
    return a.ok ? Json::parse(a.text) : Json();
  }
  std::string err(const std::string& name, const std::string& args = "{}") {
    auto a = call(name, args);
    EXPECT_FALSE(a.ok) << name << " " << args << " answered " << a.text;
    return a.text;
  }

  void session(const std::string& ids_json) {
    ok("extension_register_session", R"({"extensionIds":)" + ids_json + "}");
  }
  // extra is pasted into the report object after the time, so it has to begin with a comma.
  void activated(const std::string& id, std::uint64_t ms, const std::string& extra = "") {
    ok("extension_report_activated",
       R"({"report":{"extensionId":")" + id + R"(","activationTimeMs":)" + std::to_string(ms) + extra + "}}");
  }
  void provider_call(const std::string& id, std::uint64_t ms) {
    ok("extension_report_provider_call", R"({"extensionId":")" + id + R"(","durationMs":)" + std::to_string(ms) + "}");
  }
  // The status record of one id.
  Json status_of(const std::string& id) {
    for (const auto& r : ok("extension_runtime_status"))
      if (r["id"] == id) return r;
    // A null Json means that no record has this id.
    return Json();
  }
  std::vector<std::string> ids(const Json& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["id"]);
    return out;
  }

 private:
  // app_ and registry_ come before dispatcher_ because its initializer uses both.
  TestApp app_;
  CommandRegistry registry_;
  Dispatcher dispatcher_{registry_, app_.handle};
};

}  // namespace orbin::testing
