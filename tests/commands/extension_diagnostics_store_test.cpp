/*
 * These tests feed session, activation, provider-call and error reports to the diagnostics store
 * and check what the status, profile, slow-list and summary commands make of them. The four views
 * are computed from the same entries, so a test often sends one report and looks at it from
 * several sides. They pin the limits for slowness, the sort orders, the refusal of malformed
 * reports and the saturation of counters. The last test checks the timestamp formatter directly,
 * without the store.
 */
#include <regex>
#include <thread>

#include "commands/extension_diagnostics_support.hpp"
#include "text/rfc3339.hpp"

namespace orbin::testing {
namespace {

using Diagnostics = DiagnosticsCommands;

TEST_F(Diagnostics, EmptyStore) {
  EXPECT_EQ(ok("extension_runtime_status"), Json::array());
  EXPECT_EQ(ok("extension_runtime_profile"), Json::array());
  EXPECT_EQ(ok("extension_slow_extensions"), Json::array());
  EXPECT_EQ(ok("extension_startup_summary").dump(),
            R"({"startupComplete":false,"startupTimeMs":null,"totalExtensions":0,"activatedCount":0,"failedCount":0,)"
            R"("slowCount":0,"totalActivationTimeMs":0,"slowestExtension":null,"slowestActivationMs":0})");
  EXPECT_EQ(ok("extension_mark_startup_complete"), 0) << "no session: 0";
  const Json summary = ok("extension_startup_summary");
  // Marking startup complete takes effect even without a session. There is then no start to
  // measure from, so the time is 0 instead of null.
  EXPECT_EQ(summary["startupComplete"], true);
  EXPECT_EQ(summary["startupTimeMs"], 0);
}

TEST_F(Diagnostics, SessionsAndStartupTime) {
  // The repeated "a" is merged into one entry.
  session(R"(["a","b","a"])");
  EXPECT_EQ(ids(ok("extension_runtime_status")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(
      status_of("a").dump(),
      R"({"id":"a","status":"discovered","activationTimeMs":null,"activatedAt":null,"deactivatedAt":null,)"
      R"("error":null,"errorCount":0,"isSlow":false,"disabledByBisect":false,"providerCount":0,"commandCount":0})");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::uint64_t first = ok("extension_mark_startup_complete");
  // Only the lower bound is checked, because a sleep may last longer than asked on a busy machine.
  EXPECT_GE(first, 20u);
  const std::uint64_t second = ok("extension_mark_startup_complete");
  EXPECT_GE(second, first);
  // A second mark replaces the first time, so the summary reports the latest one.
  EXPECT_EQ(ok("extension_startup_summary")["startupTimeMs"], second);

  ok("extension_report_error", R"({"extensionId":"a","error":"boom"})");
  session(R"(["c"])");
  EXPECT_EQ(ids(ok("extension_runtime_status")), std::vector<std::string>{"c"}) << "the old session is dropped";
  const Json summary = ok("extension_startup_summary");
  // A new session also withdraws the startup mark, so startup has to be marked again for it.
  EXPECT_EQ(summary["startupComplete"], false);
  EXPECT_TRUE(summary["startupTimeMs"].is_null());
}

TEST_F(Diagnostics, ActivationReports) {
  session(R"(["x"])");
  // A failure records the error but not the time or the counts.
  ok("extension_report_activated",
     R"({"report":{"extensionId":"x","activationTimeMs":300,"error":"bad","providerCount":4}})");
  Json x = status_of("x");
  EXPECT_EQ(x["status"], "failed");
  EXPECT_EQ(x["error"], "bad");
  EXPECT_EQ(x["errorCount"], 1);
  EXPECT_TRUE(x["activationTimeMs"].is_null());
  EXPECT_EQ(x["providerCount"], 0);
  // The profile shows a missing activation time as 0, where the status shows null.
  EXPECT_EQ(ok("extension_runtime_profile")[0]["activationTimeMs"], 0);

  // A later success keeps the error; missing counts keep earlier ones.
  activated("x", 120, R"(,"providerCount":3,"commandCount":7)");
  // An explicit null counts as missing. The provider count stays 3 from the report before, and the
  // command count, not sent at all, stays 7.
  activated("x", 150, R"(,"providerCount":null)");
  x = status_of("x");
  EXPECT_EQ(x["status"], "activated");
  EXPECT_EQ(x["activationTimeMs"], 150);
  EXPECT_EQ(x["error"], "bad");
  EXPECT_EQ(x["errorCount"], 1);
  EXPECT_EQ(x["providerCount"], 3);
  EXPECT_EQ(x["commandCount"], 7);
  // The fraction may be absent or have exactly 3, 6 or 9 digits, so the match does not depend on
  // the clock value at which the test runs.
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  EXPECT_TRUE(std::regex_match(x["activatedAt"].get<std::string>(), stamp)) << x["activatedAt"];

  // A report for an unknown id makes its entry; the array form is read in field order.
  ok("extension_report_activated", R"({"report":["new.one",5,null,1,2]})");
  EXPECT_EQ(status_of("new.one")["status"], "activated");
  EXPECT_EQ(status_of("new.one")["commandCount"], 2);

  // Deactivation applies only to an existing entry.
  ok("extension_report_deactivated", R"({"extensionId":"ghost"})");
  EXPECT_TRUE(status_of("ghost").is_null());
  ok("extension_report_deactivated", R"({"extensionId":"x"})");
  x = status_of("x");
  EXPECT_EQ(x["status"], "deactivated");
  EXPECT_TRUE(std::regex_match(x["deactivatedAt"].get<std::string>(), stamp));
  // A deactivated extension can activate again. The status changes back, but the earlier
  // deactivation time remains.
  activated("x", 1);
  EXPECT_EQ(status_of("x")["status"], "activated");
  EXPECT_FALSE(status_of("x")["deactivatedAt"].is_null()) << "kept until a new session";
}

TEST_F(Diagnostics, MalformedReportsChangeNothing) {
  session(R"(["x"])");
  activated("x", 10);
  // Taken before the bad reports so that the whole status can be compared afterwards; a report
  // applied halfway would show up as a difference.
  const Json before = ok("extension_runtime_status");
  struct Case {
    const char* report;
    const char* error;
  } cases[] = {
      {R"({"extensionId":"x","activationTimeMs":12.0})", "invalid type: floating point `12.0`, expected u64"},
      {R"({"extensionId":"x","activationTimeMs":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"extensionId":"x","activationTimeMs":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"activationTimeMs":5})", "missing field `extensionId`"},
      {R"({"extensionId":"x"})", "missing field `activationTimeMs`"},
      {R"({"extensionId":"x","activationTimeMs":5,"providerCount":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"extensionId":"x","activationTimeMs":5,"error":3})", "invalid type: integer `3`, expected a string"},
      {R"(["x",5,null,1])", "invalid length 4, expected struct ExtensionActivationReport with 5 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct ExtensionActivationReport"},
      {R"({"extensionId":"x","activationTimeMs":5,"extensionId":"y"})", "duplicate field `extensionId`"},
      {R"({"extensionId":"x","activationTimeMs":5,"providerCount":1,"providerCount":2})",
       "duplicate field `providerCount`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err("extension_report_activated", std::string(R"({"report":)") + c.report + "}"),
              std::string("invalid args `report` for command `extension_report_activated`: ") + c.error)
        << c.report;
  }
  EXPECT_EQ(ok("extension_runtime_status"), before);
  // A bare argument is checked like a report field, but the message names the argument itself.
  EXPECT_EQ(err("extension_report_provider_call", R"({"extensionId":"x","durationMs":-1})"),
            "invalid args `durationMs` for command `extension_report_provider_call`: invalid value: integer `-1`, "
            "expected u64");
  // An argument that is absent altogether gets a different message from one with a wrong value: it
  // names the command and the missing key.
  EXPECT_EQ(err("extension_register_session", "{}"),
            "invalid args `extensionIds` for command `extension_register_session`: command extension_register_session "
            "missing required key extensionIds");
}

// Both limits are inclusive. An activation of 2000 ms is slow and 1999 is not; an average provider
// call of 500 ms is slow and 499 is not.
TEST_F(Diagnostics, SlownessThresholds) {
  session(R"(["act1999","act2000","avg500","avg499"])");
  activated("act1999", 1999);
  activated("act2000", 2000);
  for (int ms : {400, 500, 600}) provider_call("avg500", ms);
  // These add up to 1497, so the average is 1497 / 3 = 499, just below the limit, while the calls
  // above give 1500 / 3 = 500.
  for (int ms : {400, 500, 597}) provider_call("avg499", ms);
  EXPECT_FALSE(status_of("act1999")["isSlow"]);
  EXPECT_TRUE(status_of("act2000")["isSlow"]);
  EXPECT_TRUE(status_of("avg500")["isSlow"]);
  EXPECT_FALSE(status_of("avg499")["isSlow"]);

  const Json profile = ok("extension_runtime_profile");
  // Sorted by activation time, longest first. The last two have none, so their total provider time
  // decides: 1500 before 1497.
  EXPECT_EQ(ids(profile), (std::vector<std::string>{"act2000", "act1999", "avg500", "avg499"}));
  EXPECT_EQ(profile[2].dump(),
            R"({"id":"avg500","activationTimeMs":0,"isSlow":true,"totalProviderCalls":3,"totalProviderTimeMs":1500,)"
            R"("avgProviderTimeMs":500.0,"peakProviderTimeMs":600,"errorCount":0})");
  // An extension without provider calls has an average of 0.0, still written as a floating-point
  // number, so the division by zero calls is avoided.
  EXPECT_EQ(profile[0]["avgProviderTimeMs"].dump(), "0.0");
  EXPECT_EQ(ids(ok("extension_slow_extensions")), (std::vector<std::string>{"act2000", "avg500"}));

  const Json summary = ok("extension_startup_summary");
  // Slowness from either cause counts here, so act2000 and avg500 make two. The activated count is
  // also two, but for act1999 and act2000, because provider calls alone do not activate an
  // extension.
  EXPECT_EQ(summary["slowCount"], 2);
  EXPECT_EQ(summary["activatedCount"], 2);
  EXPECT_EQ(summary["totalActivationTimeMs"], 3999);
  EXPECT_EQ(summary["slowestExtension"], "act2000");
  EXPECT_EQ(summary["slowestActivationMs"], 2000);
}

TEST_F(Diagnostics, SortingAndTies) {
  session(R"(["b","B","ab","a",""])");
  // Ids compare by byte: the empty id comes first, and the capital B comes before the small
  // letters.
  EXPECT_EQ(ids(ok("extension_runtime_status")), (std::vector<std::string>{"", "B", "a", "ab", "b"}));

  // Equal activation times: the profile orders by provider time, the slow list keeps map order.
  activated("a", 3000);
  activated("b", 3000);
  activated("ab", 10);
  provider_call("b", 50);
  provider_call("a", 10);
  // The extensions a and b tie at 3000 ms, so b leads with 50 ms of provider time against 10. The
  // empty id and B tie on both values and come out in id order.
  EXPECT_EQ(ids(ok("extension_runtime_profile")), (std::vector<std::string>{"b", "a", "ab", "", "B"}));
  EXPECT_EQ(ids(ok("extension_slow_extensions")), (std::vector<std::string>{"a", "b"}));
  // Of the two slowest the last one met is named.
  EXPECT_EQ(ok("extension_startup_summary")["slowestExtension"], "b");

  // An empty id as the slowest names no extension but keeps its time.
  activated("", 5000);
  const Json summary = ok("extension_startup_summary");
  EXPECT_TRUE(summary["slowestExtension"].is_null());
  EXPECT_EQ(summary["slowestActivationMs"], 5000);
  ok("extension_report_activated", R"({"report":{"extensionId":"B","activationTimeMs":1,"error":"e"}})");
  EXPECT_EQ(ok("extension_startup_summary")["failedCount"], 1);
}

// A total that would pass the largest 64-bit value stays there. Plain unsigned addition would
// wrap, and the maximum plus 5 would come out as 4.
TEST_F(Diagnostics, CountersSaturate) {
  session(R"(["x"])");
  provider_call("x", 18446744073709551615ull);
  provider_call("x", 5);
  const Json profile = ok("extension_runtime_profile")[0];
  EXPECT_EQ(profile["totalProviderTimeMs"], 18446744073709551615ull);
  EXPECT_EQ(profile["peakProviderTimeMs"], 18446744073709551615ull);
  // The call count still goes up when the time total is already at its limit.
  EXPECT_EQ(profile["totalProviderCalls"], 2);
  activated("x", 18446744073709551615ull);
  // Adds 7 ms from a second extension to an activation time that is already at the maximum, so the
  // sum in the summary has to saturate too.
  ok("extension_report_activated", R"({"report":{"extensionId":"y","activationTimeMs":7}})");
  EXPECT_EQ(ok("extension_startup_summary")["totalActivationTimeMs"], 18446744073709551615ull);
}

// The fraction uses the shortest of 0, 3, 6 or 9 digits that loses nothing: 125 ms gives .125, one
// microsecond more needs six digits, and 7 ns needs nine.
TEST(Rfc3339, FractionDigits) {
  using namespace std::chrono;
  const auto base = sys_days{year{2025} / 3 / 1} + hours(9) + minutes(15) + seconds(2);
  EXPECT_EQ(format_rfc3339_utc(time_point_cast<system_clock::duration>(base)), "2025-03-01T09:15:02+00:00");
  EXPECT_EQ(format_rfc3339_utc(base + milliseconds(125)), "2025-03-01T09:15:02.125+00:00");
  EXPECT_EQ(format_rfc3339_utc(base + microseconds(125001)), "2025-03-01T09:15:02.125001+00:00");
  EXPECT_EQ(format_rfc3339_utc(base + nanoseconds(7)), "2025-03-01T09:15:02.000000007+00:00");
  // Digits are kept in groups of three, so 100 ms is written as .100 and not shortened to .1.
  EXPECT_EQ(format_rfc3339_utc(base + milliseconds(100)), "2025-03-01T09:15:02.100+00:00");
}

}  // namespace
}  // namespace orbin::testing
