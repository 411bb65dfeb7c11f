/*
 * Binds the extension diagnostics store to the command table. What clients report flows in through
 * commands that mostly answer Unit, and the status, profile, slow-list and summary commands read
 * the same store back. The bisect commands work on that store too, so reports, summaries and the
 * bisect session share one managed object.
 */
#include "commands/extension_diagnostics.hpp"

#include "core/registry.hpp"
#include "extensions/diagnostics.hpp"

namespace orbin {

using extensions::BisectState;
using extensions::ExtensionActivationReport;
using extensions::ExtensionStartupSummary;

void register_extension_diagnostics_commands(CommandRegistry& r) {
  using Store = extensions::ExtensionDiagnosticsStore;
  r.manage<Store>();
  // Names the managed store as a handler's first parameter; this one descriptor serves every
  // command below.
  const auto store = state<Store>();
  // Descriptors follow the handler in the order of its parameters: the store first, then the value
  // under the JSON key. Reordering one side without the other breaks the match.
  r.command(
      "extension_report_activated",
      [](Store& s, ExtensionActivationReport report) -> Result<Unit> {
        s.report_activated(report);
        return Unit{};
      },
      store, arg<ExtensionActivationReport>("report"));
  r.command(
      "extension_report_provider_call",
      [](Store& s, std::string id, std::uint64_t duration) -> Result<Unit> {
        s.report_provider_call(id, duration);
        return Unit{};
      },
      store, arg<std::string>("extensionId"), arg<std::uint64_t>("durationMs"));
  r.command(
      "extension_report_deactivated",
      [](Store& s, std::string id) -> Result<Unit> {
        s.report_deactivated(id);
        return Unit{};
      },
      store, arg<std::string>("extensionId"));
  r.command(
      "extension_report_error",
      [](Store& s, std::string id, std::string error) -> Result<Unit> {
        s.report_error(id, error);
        return Unit{};
      },
      store, arg<std::string>("extensionId"), arg<std::string>("error"));
  // Unlike the other reports, this one answers with a number, the one the store returns.
  r.command(
      "extension_mark_startup_complete", [](Store& s) -> Result<std::uint64_t> { return s.mark_startup_complete(); },
      store);
  r.command(
      "extension_register_session",
      [](Store& s, std::vector<std::string> ids) -> Result<Unit> {
        s.register_session(ids);
        return Unit{};
      },
      store, arg<std::vector<std::string>>("extensionIds"));
  r.command(
      "extension_runtime_status", [](Store& s) -> Result<Json> { return Json(s.runtime_status()); }, store);
  r.command(
      "extension_runtime_profile", [](Store& s) -> Result<Json> { return Json(s.runtime_profile()); }, store);
  r.command(
      "extension_slow_extensions", [](Store& s) -> Result<Json> { return Json(s.slow_extensions()); }, store);
  r.command(
      "extension_startup_summary", [](Store& s) -> Result<ExtensionStartupSummary> { return s.startup_summary(); },
      store);
  // Bound as a member function, so its own return type is the command's answer; the other bisect
  // steps go through lambdas that state theirs.
  r.command("extension_bisect_start", &Store::bisect_start, store);
  r.command(
      "extension_bisect_good", [](Store& s) -> Result<BisectState> { return s.bisect_good(); }, store);
  r.command(
      "extension_bisect_bad", [](Store& s) -> Result<BisectState> { return s.bisect_bad(); }, store);
  r.command(
      "extension_bisect_reset",
      [](Store& s) -> Result<Unit> {
        s.bisect_reset();
        return Unit{};
      },
      store);
  r.command(
      "extension_bisect_state", [](Store& s) -> Result<BisectState> { return s.bisect_state(); }, store);
}

}  // namespace orbin
