#pragma once
// The bytes of host state that all extensions of one runtime keep together, and each
// extension's share of them. Every host table (tables.hpp) takes what an entry adds from its
// extension's share and gives it back when the entry goes; the share goes back whole when the
// extension's host state ends.
//
// Fair shares: no extension holds more than `share()` of the budget, so one extension, however
// it fills its tables, leaves the others room. When many hold a lot together, an extension past
// the equal split of the budget (its limit over the extensions holding a share) may grow only
// into room that no other extension still below that split could claim: the refusals go to
// those holding most, and every refusal names the one holding most.
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wasm/values.hpp"

namespace orbin::wasm {

class HostShare;

// The most one extension may hold of the budget, in percent: a quarter leaves three quarters to
// the others whatever one extension does.
inline constexpr unsigned kHostStateSharePercent = 25;

class HostStateBudget {
 public:
  // `share_percent` (1 to 100) of `limit` is the most one extension may hold.
  explicit HostStateBudget(std::size_t limit, unsigned share_percent = kHostStateSharePercent);
  HostStateBudget(const HostStateBudget&) = delete;
  HostStateBudget& operator=(const HostStateBudget&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t share() const { return share_; }
  std::size_t in_use() const;
  // The id of the extension holding most, "" when none holds anything.
  std::string largest_holder() const;

 private:
  friend class HostShare;
  enum class Taken { Yes, PastShare, Full };

  Taken take(HostShare& share, std::size_t bytes);
  void give_back(HostShare& share, std::size_t bytes);
  void join(HostShare& share);
  void leave(HostShare& share);
  std::string largest_holder_locked() const;

  const std::size_t limit_;
  const std::size_t share_;
  // Host functions of every extension run under the runtime's one lock, but a host state may end
  // on another thread (a test's, or a failed load's).
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::vector<HostShare*> holders_;
};

// One extension's part of the budget, and the one log line per table that says an entry was
// refused or the oldest dropped. The tables of the extension's host state hold it by reference
// and end before it.
class HostShare {
 public:
  HostShare(std::shared_ptr<HostStateBudget> budget, std::string extension_id);
  // Gives back whatever is still held.
  ~HostShare();
  HostShare(const HostShare&) = delete;
  HostShare& operator=(const HostShare&) = delete;

  // Why an entry of a table was not kept.
  enum class Refusal { None, OwnCap, PastShare, Full };

  // Moves an entry from `held` to `needed` bytes: a growth must fit this extension's share and
  // the budget, or nothing moves; a shrink always succeeds.
  Refusal reshare(std::size_t held, std::size_t needed);
  void give_back(std::size_t bytes) { reshare(bytes, 0); }
  std::size_t held() const;

  // Logs, once per table, why `table` refused an entry (`cap` the cap of an OwnCap refusal), and
  // answers the error a host function with a result gives for it.
  tl::unexpected<std::string> refused(std::string_view table, Refusal why, std::size_t cap = 0);
  // Logs once per table that it dropped its oldest entries to stay within its caps or its share.
  void dropped_oldest(std::string_view table);

  const std::string& extension_id() const { return extension_id_; }
  const std::shared_ptr<HostStateBudget>& budget() const { return budget_; }

 private:
  friend class HostStateBudget;

  const std::shared_ptr<HostStateBudget> budget_;
  const std::string extension_id_;
  std::size_t bytes_ = 0;                            // guarded by the budget's mutex
  std::set<std::string, std::less<>> logged_;        // the tables whose cap was logged
  std::set<std::string, std::less<>> logged_share_;  // the tables refused by the budget
};

}  // namespace orbin::wasm
