#pragma once
// Per-extension activation, error and provider-call records of the current session, and the
// bisect session that halves the suspects of a fault.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"

namespace orbin::extensions {

enum class ExtensionRuntimeStatus { Discovered, Loading, Activated, Failed, Deactivated, Disabled };

// What a client reports after activating an extension.
struct ExtensionActivationReport {
  std::string extensionId;
  std::uint64_t activationTimeMs = 0;
  std::optional<std::string> error;
  std::optional<std::uint32_t> providerCount;
  std::optional<std::uint32_t> commandCount;

  static constexpr std::string_view record_name = "ExtensionActivationReport";
  static constexpr bool refuses_repeated_fields = true;
  static constexpr auto record_fields =
      std::make_tuple(json_read::field("extensionId", &ExtensionActivationReport::extensionId),
                      json_read::field("activationTimeMs", &ExtensionActivationReport::activationTimeMs),
                      json_read::field("error", &ExtensionActivationReport::error),
                      json_read::field("providerCount", &ExtensionActivationReport::providerCount),
                      json_read::field("commandCount", &ExtensionActivationReport::commandCount));
};

struct ExtensionDiagnosticsEntry {
  std::string id;
  ExtensionRuntimeStatus status = ExtensionRuntimeStatus::Discovered;
  std::optional<std::uint64_t> activationTimeMs;
  std::optional<std::string> activatedAt;
  std::optional<std::string> deactivatedAt;
  std::optional<std::string> error;
  std::uint64_t totalProviderCalls = 0;
  std::uint64_t totalProviderTimeMs = 0;
  std::uint64_t peakProviderTimeMs = 0;
  std::uint32_t errorCount = 0;
  std::uint32_t providerCount = 0;
  std::uint32_t commandCount = 0;
  bool disabledByBisect = false;
};

// An activation of at least 2000 ms, or provider calls averaging at least 500 ms.
bool is_slow_extension(const ExtensionDiagnosticsEntry& entry);

// An entry as its runtime status record.
void to_json(Json& j, const ExtensionDiagnosticsEntry& entry);

struct ExtensionProfileRecord {
  std::string id;
  std::uint64_t activationTimeMs = 0;
  bool isSlow = false;
  std::uint64_t totalProviderCalls = 0;
  std::uint64_t totalProviderTimeMs = 0;
  double avgProviderTimeMs = 0.0;
  std::uint64_t peakProviderTimeMs = 0;
  std::uint32_t errorCount = 0;
};
ORBIN_JSON_OBJECT(ExtensionProfileRecord, id, activationTimeMs, isSlow, totalProviderCalls, totalProviderTimeMs,
                  avgProviderTimeMs, peakProviderTimeMs, errorCount)

struct ExtensionStartupSummary {
  bool startupComplete = false;
  std::optional<std::uint64_t> startupTimeMs;
  std::uint64_t totalExtensions = 0;
  std::uint64_t activatedCount = 0;
  std::uint64_t failedCount = 0;
  std::uint64_t slowCount = 0;
  std::uint64_t totalActivationTimeMs = 0;
  std::optional<std::string> slowestExtension;
  std::uint64_t slowestActivationMs = 0;
};
void to_json(Json& j, const ExtensionStartupSummary& summary);

struct BisectState {
  bool active = false;
  std::uint32_t round = 0;
  std::uint32_t totalRounds = 0;
  std::vector<std::string> allExtensionIds;
  std::vector<std::string> enabledIds;
  std::vector<std::string> disabledIds;
  std::vector<std::string> confirmedBad;
  std::vector<std::string> confirmedGood;
};
ORBIN_JSON_OBJECT(BisectState, active, round, totalRounds, allExtensionIds, enabledIds, disabledIds, confirmedBad,
                  confirmedGood)

// Halves the suspects: the second half of the candidates is the one to disable.
class BisectSession {
 public:
  void begin(std::vector<std::string> ids);
  void mark_good();
  void mark_bad();
  std::vector<std::string> disabled_ids() const;
  BisectState snapshot() const;

 private:
  std::vector<std::string> all_;
  std::vector<std::string> candidates_;
  std::vector<std::string> confirmed_bad_;
  std::vector<std::string> confirmed_good_;
  std::uint32_t round_ = 0;
  bool active_ = false;
};

// One lock over every record of the current diagnostics session and the bisect session.
class ExtensionDiagnosticsStore {
 public:
  ExtensionDiagnosticsStore() = default;

  void register_session(const std::vector<std::string>& ids);
  void report_activated(const ExtensionActivationReport& report);
  void report_provider_call(const std::string& id, std::uint64_t duration_ms);
  void report_error(const std::string& id, const std::string& error);
  void report_deactivated(const std::string& id);
  std::uint64_t mark_startup_complete();

  // The entries in id order.
  std::vector<ExtensionDiagnosticsEntry> runtime_status() const;
  std::vector<ExtensionProfileRecord> runtime_profile() const;
  std::vector<ExtensionProfileRecord> slow_extensions() const;
  ExtensionStartupSummary startup_summary() const;

  // Fails with "no activated extensions to bisect".
  Result<BisectState> bisect_start();
  BisectState bisect_good();
  BisectState bisect_bad();
  void bisect_reset();
  BisectState bisect_state() const;

 private:
  ExtensionDiagnosticsEntry& entry(const std::string& id);
  std::vector<ExtensionProfileRecord> profile_records() const;
  void refresh_bisect_flags();

  mutable std::mutex mutex_;
  // Ordered by id, so the iteration order that tie rules refer to is the ids' byte order.
  std::map<std::string, ExtensionDiagnosticsEntry> entries_;
  std::optional<std::chrono::steady_clock::time_point> session_start_;
  std::optional<std::uint64_t> startup_time_ms_;
  bool startup_complete_ = false;
  BisectSession bisect_;
};
}  // namespace orbin::extensions
