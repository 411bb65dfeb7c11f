// The budget all extensions' host state shares, each extension's share of it, and the refusals
// and their log lines.
#include "wasm/host/budget.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log.hpp"

namespace orbin::wasm {

// Whole hundreds and the remainder are scaled separately so that a large limit does not overflow
// in the multiplication. A limit of 1050 at 25 percent gives 250 + 12 = 262.
HostStateBudget::HostStateBudget(std::size_t limit, unsigned share_percent)
    : limit_(limit),
      share_(limit / 100 * std::clamp(share_percent, 1u, 100u) +
             limit % 100 * std::clamp(share_percent, 1u, 100u) / 100) {}

std::size_t HostStateBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::string HostStateBudget::largest_holder() const {
  std::lock_guard lock(mutex_);
  return largest_holder_locked();
}

// The caller must hold mutex_, which cannot be locked twice by one thread. On a tie the holder
// that joined first wins, and holders with zero bytes are passed over.
std::string HostStateBudget::largest_holder_locked() const {
  const HostShare* largest = nullptr;
  for (const HostShare* holder : holders_)
    if (holder->bytes_ > 0 && (!largest || holder->bytes_ > largest->bytes_)) largest = holder;
  return largest ? largest->extension_id_ : std::string();
}

// Checks and booking happen under one lock, and a refusal changes nothing. The holder's own share
// is tested first, so PastShare wins when both limits are exceeded.
HostStateBudget::Taken HostStateBudget::take(HostShare& share, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes > share_ - std::min(share_, share.bytes_)) return Taken::PastShare;
  if (bytes > limit_ - used_) return Taken::Full;
  // Past the equal split, only room that the others still below it cannot claim.
  const std::size_t equal = limit_ / holders_.size();
  // With a limit of 1000, a share of 250 and five holders, the equal split is 200. A holder at 190
  // asking for 30 would reach 220; if the other four hold 100 each, 400 is kept for them but only
  // 1000 - 590 - 30 = 380 would remain, so it is refused.
  if (share.bytes_ + bytes > equal) {
    std::size_t kept_for_others = 0;
    for (const HostShare* other : holders_)
      if (other != &share && other->bytes_ < equal) kept_for_others += equal - other->bytes_;
    if (kept_for_others > limit_ - used_ - bytes) return Taken::PastShare;
  }
  share.bytes_ += bytes;
  used_ += bytes;
  return Taken::Yes;
}

// The caller must not return more than the share holds, since both counters are unsigned and would
// wrap.
void HostStateBudget::give_back(HostShare& share, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  share.bytes_ -= bytes;
  used_ -= bytes;
}

void HostStateBudget::join(HostShare& share) {
  std::lock_guard lock(mutex_);
  holders_.push_back(&share);
}

// Removing the pointer under the lock keeps later scans from reading a destroyed share, and raises
// the equal split for those that stay.
void HostStateBudget::leave(HostShare& share) {
  std::lock_guard lock(mutex_);
  used_ -= share.bytes_;
  share.bytes_ = 0;
  std::erase(holders_, &share);
}

// Joining counts this extension in the equal split at once, even while it holds nothing.
HostShare::HostShare(std::shared_ptr<HostStateBudget> budget, std::string extension_id)
    : budget_(std::move(budget)), extension_id_(std::move(extension_id)) {
  budget_->join(*this);
}

HostShare::~HostShare() { budget_->leave(*this); }

std::size_t HostShare::held() const {
  std::lock_guard lock(budget_->mutex_);
  return bytes_;
}

// Only the difference is moved, so growing from 100 to 130 has to find room for 30. Equal sizes
// never touch the budget.
HostShare::Refusal HostShare::reshare(std::size_t held, std::size_t needed) {
  if (needed <= held) {
    if (needed < held) budget_->give_back(*this, held - needed);
    return Refusal::None;
  }
  switch (budget_->take(*this, needed - held)) {
    case HostStateBudget::Taken::Yes:
      return Refusal::None;
    case HostStateBudget::Taken::PastShare:
      return Refusal::PastShare;
    case HostStateBudget::Taken::Full:
      return Refusal::Full;
  }
  return Refusal::Full;
}

// The error is returned every time; only the log line is limited to the first refusal. Full and
// PastShare use one set, so whichever comes first for a table silences the other.
tl::unexpected<std::string> HostShare::refused(std::string_view table, Refusal why, std::size_t cap) {
  if (why == Refusal::OwnCap) {
    if (logged_.emplace(table).second)
      log::warn(log::kExtensionWasm, "[wasm-ext] {}: {} reached the limit of {}; more are refused", extension_id_,
                table, cap);
    return tl::unexpected(fmt::format("{} reached the limit of this extension", table));
  }
  // Read under a fresh lock after the refusal, so the holder named is the largest at this moment.
  std::string largest = budget_->largest_holder();
  std::string holds_most = largest.empty() ? std::string() : fmt::format("; {} holds the most", largest);
  if (logged_share_.emplace(table).second) {
    if (why == Refusal::Full)
      log::warn(log::kExtensionWasm,
                "[wasm-ext] {}: {} reached the limit of all extensions' host state ({} bytes); more are refused{}",
                extension_id_, table, budget_->limit(), holds_most);
    else
      log::warn(log::kExtensionWasm,
                "[wasm-ext] {}: {} reached this extension's share of all extensions' host state; more are refused{}",
                extension_id_, table, holds_most);
  }
  if (why == Refusal::Full)
    return tl::unexpected(fmt::format("{} reached the limit of all extensions{}", table, holds_most));
  return tl::unexpected(
      fmt::format("{} reached this extension's share of the limit of all extensions{}", table, holds_most));
}

// Shares logged_ with the OwnCap refusals, so a table logs only one of the two.
void HostShare::dropped_oldest(std::string_view table) {
  if (!logged_.emplace(table).second) return;
  log::warn(log::kExtensionWasm, "[wasm-ext] {}: {} reached the limit; the oldest are dropped", extension_id_, table);
}

}  // namespace orbin::wasm
