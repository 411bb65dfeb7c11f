/*
 * Keeps a record per extension, derives status, profile and startup reports from it, and searches
 * for a faulty extension by halving. Reports update entries in one map; the query methods copy
 * results out, so callers hold no references into the store. The bisect methods feed activated ids
 * to BisectSession, take one verdict per round and mirror the disabled half into the entries'
 * flags. One mutex guards it all: public methods take it, private helpers rely on it being held.
 * register_session opens a session by clearing the records and starting the clock.
 */
#include "extensions/diagnostics.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "text/rfc3339.hpp"

namespace orbin::extensions {
namespace {

constexpr std::uint64_t kSlowActivationMs = 2000;
constexpr double kSlowAverageProviderMs = 500.0;

std::string_view status_word(ExtensionRuntimeStatus status) {
  switch (status) {
    case ExtensionRuntimeStatus::Discovered:
      return "discovered";
    case ExtensionRuntimeStatus::Loading:
      return "loading";
    case ExtensionRuntimeStatus::Activated:
      return "activated";
    case ExtensionRuntimeStatus::Failed:
      return "failed";
    case ExtensionRuntimeStatus::Deactivated:
      return "deactivated";
    case ExtensionRuntimeStatus::Disabled:
      return "disabled";
  }
  return "discovered";
}

// Sums and counters stop at their largest value instead of wrapping.
template <class T>
T saturating_add(T a, std::uint64_t b) {
  // Comparing b with the room left avoids the overflow that testing a + b could hit. For a 32-bit
  // a of 4294967295 and b of 1 the room is 0, so the maximum is returned.
  constexpr std::uint64_t max = std::numeric_limits<T>::max();
  return static_cast<T>(b > max - a ? max : a + b);
}

double average_provider_ms(const ExtensionDiagnosticsEntry& e) {
  if (e.totalProviderCalls == 0) return 0.0;
  return static_cast<double>(e.totalProviderTimeMs) / static_cast<double>(e.totalProviderCalls);
}

// Fills the record by position, so the order must follow the fields of ExtensionProfileRecord. An
// extension without a recorded activation time gets 0.
ExtensionProfileRecord profile_record(const ExtensionDiagnosticsEntry& e) {
  return {e.id,
          e.activationTimeMs.value_or(0),
          is_slow_extension(e),
          e.totalProviderCalls,
          e.totalProviderTimeMs,
          average_provider_ms(e),
          e.peakProviderTimeMs,
          e.errorCount};
}

// Rounds down: 5 ids give the first 2, and a single id gives none. second_half starts at the same
// index, so the two together hold each id once.
std::vector<std::string> first_half(const std::vector<std::string>& ids) {
  return {ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(ids.size() / 2)};
}

std::vector<std::string> second_half(const std::vector<std::string>& ids) {
  return {ids.begin() + static_cast<std::ptrdiff_t>(ids.size() / 2), ids.end()};
}

void append(std::vector<std::string>& to, const std::vector<std::string>& ids) {
  to.insert(to.end(), ids.begin(), ids.end());
}

}  // namespace

bool is_slow_extension(const ExtensionDiagnosticsEntry& e) {
  if (e.activationTimeMs && *e.activationTimeMs >= kSlowActivationMs) return true;
  return e.totalProviderCalls > 0 && average_provider_ms(e) >= kSlowAverageProviderMs;
}

void to_json(Json& j, const ExtensionDiagnosticsEntry& e) {
  j = Json::object();
  j["id"] = e.id;
  j["status"] = status_word(e.status);
  j["activationTimeMs"] = json_or_null(e.activationTimeMs);
  j["activatedAt"] = json_or_null(e.activatedAt);
  j["deactivatedAt"] = json_or_null(e.deactivatedAt);
  j["error"] = json_or_null(e.error);
  j["errorCount"] = e.errorCount;
  j["isSlow"] = is_slow_extension(e);
  j["disabledByBisect"] = e.disabledByBisect;
  j["providerCount"] = e.providerCount;
  j["commandCount"] = e.commandCount;
}

void to_json(Json& j, const ExtensionStartupSummary& s) {
  j = Json::object();
  j["startupComplete"] = s.startupComplete;
  j["startupTimeMs"] = json_or_null(s.startupTimeMs);
  j["totalExtensions"] = s.totalExtensions;
  j["activatedCount"] = s.activatedCount;
  j["failedCount"] = s.failedCount;
  j["slowCount"] = s.slowCount;
  j["totalActivationTimeMs"] = s.totalActivationTimeMs;
  j["slowestExtension"] = json_or_null(s.slowestExtension);
  j["slowestActivationMs"] = s.slowestActivationMs;
}

// ---- bisect --------------------------------------------------------------------------------

void BisectSession::begin(std::vector<std::string> ids) {
  active_ = true;
  round_ = 0;
  all_ = ids;
  candidates_ = std::move(ids);
  confirmed_bad_.clear();
  confirmed_good_.clear();
}

// No fault was seen while the second half was disabled, so the culprit lies there and the first
// half is cleared. From a, b, c, d, e this clears a and b and leaves c, d, e; two more good
// answers clear c, then d, and name e.
void BisectSession::mark_good() {
  if (!active_) return;
  if (candidates_.size() < 2) {
    active_ = false;  // nothing was disabled, so nothing can be concluded
    return;
  }
  append(confirmed_good_, first_half(candidates_));
  candidates_ = second_half(candidates_);
  ++round_;
  // One candidate left is the culprit by elimination, and the session ends without testing it
  // alone.
  if (candidates_.size() == 1) {
    confirmed_bad_.push_back(candidates_.front());
    active_ = false;
  }
}

// The fault persisted with the second half disabled, so the first half holds the culprit. This
// presumes a single culprit, as the other half is cleared at once.
void BisectSession::mark_bad() {
  if (!active_) return;
  if (candidates_.size() < 2) {
    append(confirmed_bad_, candidates_);
    active_ = false;
    return;
  }
  append(confirmed_good_, second_half(candidates_));
  candidates_ = first_half(candidates_);
  ++round_;
  if (candidates_.size() == 1) {
    confirmed_bad_.push_back(candidates_.front());
    active_ = false;
  }
}

std::vector<std::string> BisectSession::disabled_ids() const {
  if (!active_ || candidates_.size() < 2) return {};
  return second_half(candidates_);
}

BisectState BisectSession::snapshot() const {
  // Counts the candidates still left, so totalRounds falls as the search narrows: 8 give
  // bit_width(7) + 1 = 4, 4 give 3 and 1 gives 1.
  const std::size_t n = candidates_.size();
  BisectState s;
  s.active = active_;
  s.round = round_;
  // ceil(log2 n) + 1, exactly.
  s.totalRounds = n == 0 ? 0 : static_cast<std::uint32_t>(std::bit_width(n - 1)) + 1;
  s.allExtensionIds = all_;
  // In a running session the enabled and disabled lists cover only the current candidates; ids
  // cleared earlier are found in confirmedGood. Once it ends, the enabled list is the full set
  // again.
  if (active_ && n >= 2)
    s.enabledIds = first_half(candidates_);
  else if (active_ && n == 1)
    s.enabledIds = candidates_;
  else
    s.enabledIds = all_;
  s.disabledIds = disabled_ids();
  s.confirmedBad = confirmed_bad_;
  s.confirmedGood = confirmed_good_;
  return s;
}

// ---- the store -----------------------------------------------------------------------------

ExtensionDiagnosticsEntry& ExtensionDiagnosticsStore::entry(const std::string& id) {
  // An existing record is left untouched; a new one starts as Discovered and needs its id copied
  // in from the key.
  auto [it, added] = entries_.try_emplace(id);
  if (added) it->second.id = id;
  return it->second;
}

void ExtensionDiagnosticsStore::register_session(const std::vector<std::string>& ids) {
  std::lock_guard lock(mutex_);
  entries_.clear();
  session_start_ = std::chrono::steady_clock::now();
  startup_complete_ = false;
  startup_time_ms_.reset();
  for (const auto& id : ids) entry(id);
}

// A success keeps an earlier error and its count; a failure keeps the earlier activation time and
// drops the reported one. Provider and command counts change only when a successful report carries
// them.
void ExtensionDiagnosticsStore::report_activated(const ExtensionActivationReport& report) {
  std::lock_guard lock(mutex_);
  auto& e = entry(report.extensionId);
  if (!report.error) {
    e.status = ExtensionRuntimeStatus::Activated;
    e.activationTimeMs = report.activationTimeMs;
    e.activatedAt = rfc3339_utc_now();
    if (report.providerCount) e.providerCount = *report.providerCount;
    if (report.commandCount) e.commandCount = *report.commandCount;
  } else {
    e.status = ExtensionRuntimeStatus::Failed;
    e.error = report.error;
    e.errorCount = saturating_add(e.errorCount, 1);
  }
}

void ExtensionDiagnosticsStore::report_provider_call(const std::string& id, std::uint64_t duration_ms) {
  std::lock_guard lock(mutex_);
  auto& e = entry(id);
  e.totalProviderCalls = saturating_add(e.totalProviderCalls, 1);
  e.totalProviderTimeMs = saturating_add(e.totalProviderTimeMs, duration_ms);
  e.peakProviderTimeMs = std::max(e.peakProviderTimeMs, duration_ms);
}

// The status is left alone, so an activated extension that reports errors can still be bisected.
void ExtensionDiagnosticsStore::report_error(const std::string& id, const std::string& error) {
  std::lock_guard lock(mutex_);
  auto& e = entry(id);
  e.error = error;
  e.errorCount = saturating_add(e.errorCount, 1);
}

// Unlike the other reports, this one creates no entry for an unknown id.
void ExtensionDiagnosticsStore::report_deactivated(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second.status = ExtensionRuntimeStatus::Deactivated;
  it->second.deactivatedAt = rfc3339_utc_now();
}

// Uses the steady clock, so changes to the system time do not distort the result. Without a
// registered session the time is 0, and a repeated call overwrites the earlier figure.
std::uint64_t ExtensionDiagnosticsStore::mark_startup_complete() {
  std::lock_guard lock(mutex_);
  startup_complete_ = true;
  std::uint64_t elapsed = 0;
  if (session_start_) {
    elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *session_start_)
            .count());
  }
  startup_time_ms_ = elapsed;
  return elapsed;
}

std::vector<ExtensionDiagnosticsEntry> ExtensionDiagnosticsStore::runtime_status() const {
  std::lock_guard lock(mutex_);
  std::vector<ExtensionDiagnosticsEntry> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back(e);
  return out;
}

// Takes no lock because its callers already hold the mutex, and a std::mutex must not be locked
// twice by one thread.
std::vector<ExtensionProfileRecord> ExtensionDiagnosticsStore::profile_records() const {
  std::vector<ExtensionProfileRecord> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back(profile_record(e));
  return out;
}

std::vector<ExtensionProfileRecord> ExtensionDiagnosticsStore::runtime_profile() const {
  std::lock_guard lock(mutex_);
  auto out = profile_records();
  // Longest activation first, then most provider time; the stable sort leaves full ties in id
  // order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.activationTimeMs != b.activationTimeMs) return a.activationTimeMs > b.activationTimeMs;
    return a.totalProviderTimeMs > b.totalProviderTimeMs;
  });
  return out;
}

std::vector<ExtensionProfileRecord> ExtensionDiagnosticsStore::slow_extensions() const {
  std::lock_guard lock(mutex_);
  auto out = profile_records();
  std::erase_if(out, [](const auto& r) { return !r.isSlow; });
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.activationTimeMs > b.activationTimeMs; });
  return out;
}

ExtensionStartupSummary ExtensionDiagnosticsStore::startup_summary() const {
  std::lock_guard lock(mutex_);
  ExtensionStartupSummary s;
  s.startupComplete = startup_complete_;
  s.startupTimeMs = startup_time_ms_;
  s.totalExtensions = entries_.size();
  const ExtensionDiagnosticsEntry* slowest = nullptr;
  for (const auto& [id, e] : entries_) {
    if (e.status == ExtensionRuntimeStatus::Activated) ++s.activatedCount;
    if (e.status == ExtensionRuntimeStatus::Failed) ++s.failedCount;
    if (is_slow_extension(e)) ++s.slowCount;
    if (!e.activationTimeMs) continue;
    s.totalActivationTimeMs = saturating_add(s.totalActivationTimeMs, *e.activationTimeMs);
    // Of equally slow entries the one met last is named.
    if (!slowest || *e.activationTimeMs >= *slowest->activationTimeMs) slowest = &e;
  }
  if (slowest) {
    if (!slowest->id.empty()) s.slowestExtension = slowest->id;
    s.slowestActivationMs = *slowest->activationTimeMs;
  }
  return s;
}

// Clearing first removes the flags of the previous round. Disabled ids without an entry are
// skipped, since register_session may have replaced the records in between.
void ExtensionDiagnosticsStore::refresh_bisect_flags() {
  for (auto& [id, e] : entries_) e.disabledByBisect = false;
  for (const auto& id : bisect_.disabled_ids()) {
    auto it = entries_.find(id);
    if (it != entries_.end()) it->second.disabledByBisect = true;
  }
}

// Candidates come out in id order, which fixes the halves. With none activated the call fails
// before begin, so a session already running is kept.
Result<BisectState> ExtensionDiagnosticsStore::bisect_start() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> activated;
  for (const auto& [id, e] : entries_)
    if (e.status == ExtensionRuntimeStatus::Activated) activated.push_back(id);
  if (activated.empty()) return fail("no activated extensions to bisect");
  bisect_.begin(std::move(activated));
  refresh_bisect_flags();
  return bisect_.snapshot();
}

BisectState ExtensionDiagnosticsStore::bisect_good() {
  std::lock_guard lock(mutex_);
  bisect_.mark_good();
  refresh_bisect_flags();
  return bisect_.snapshot();
}

BisectState ExtensionDiagnosticsStore::bisect_bad() {
  std::lock_guard lock(mutex_);
  bisect_.mark_bad();
  refresh_bisect_flags();
  return bisect_.snapshot();
}

void ExtensionDiagnosticsStore::bisect_reset() {
  std::lock_guard lock(mutex_);
  // A default session is inactive and has empty lists, so later snapshots show no ids.
  bisect_ = BisectSession{};
  for (auto& [id, e] : entries_) e.disabledByBisect = false;
}

BisectState ExtensionDiagnosticsStore::bisect_state() const {
  std::lock_guard lock(mutex_);
  return bisect_.snapshot();
}

}  // namespace orbin::extensions
