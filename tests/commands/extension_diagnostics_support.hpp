/*
 * Provides the fixture that wires a diagnostics store into a command harness and turns short
 * helper calls into JSON argument text, so that tests exercise argument parsing as well as the
 * store.
 */
#pragma once
// The diagnostics commands driven through the real dispatcher with JSON argument text.
#include <gtest/gtest.h>

#include <string>

#include "commands/extension_diagnostics.hpp"
#include "extensions/diagnostics.hpp"
#include "support/harness.hpp"

namespace orbin::testing {

class DiagnosticsCommands : public ::testing::Test {
 protected:
  // Runs for each test, so every test starts with an empty store.
  DiagnosticsCommands() { commands_.manage(std::make_shared<extensions::ExtensionDiagnosticsStore>()); }

  Answer call(const std::string& name, const std::string& args = "{}") { return commands_.call_text(name, args); }
  Json ok(const std::string& name, const std::string& args = "{}") { return commands_.ok_text(name, args); }
  std::string err(const std::string& name, const std::string& args = "{}") { return commands_.err_text(name, args); }

  void session(const std::string& ids_json) {
    // The argument is pasted in unchanged and must already be the text of a JSON array.
    ok("extension_register_session", R"({"extensionIds":)" + ids_json + "}");
  }
  void activated(const std::string& id, std::uint64_t ms, const std::string& extra = "") {
    // The id is not escaped, and extra fields must begin with a comma, as in ,"providerCount":3,
    // because they follow the time directly.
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
    // An unknown id gives a null value, which callers test with is_null().
    return Json();
  }
  std::vector<std::string> ids(const Json& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["id"]);
    return out;
  }

 private:
  CommandHarness commands_;
};

}  // namespace orbin::testing
