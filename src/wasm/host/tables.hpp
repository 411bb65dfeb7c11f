#pragma once
// The two kinds of table an extension's host functions fill. Each keeps its entries within its
// own caps (a count and a size) and takes what every entry costs from the extension's share of
// the budget all extensions share, giving it back when the entry goes and when the table ends;
// so a host function only says what to keep. An entry's cost is its table's one cost function,
// for the caps and the share alike (footprint.hpp).
//
// - CappedTable: entries by key; past a cap or the share a new entry is refused, with the
//   error a host function answers and one log line per table.
// - RollingTable: entries newest last; past a cap or the share the oldest go, the log saying so
//   once per table. A text too large even alone is kept cut to the size cap.
#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "wasm/host/budget.hpp"
#include "wasm/host/footprint.hpp"
#include "wasm/values.hpp"

namespace orbin::wasm {

// What an entry of a map costs: its node and what its key and value hold.
struct NodeCost {
  template <class K, class V>
  std::size_t operator()(const K& key, const V& value) const {
    return node_bytes(key, value);
  }
};

// What an element of a list costs: its own size and what it holds.
struct ElementCost {
  template <class V>
  std::size_t operator()(const V& value) const {
    return sizeof(V) + heap_bytes(value);
  }
};

// The undoing of a change that cannot move its entry's cost (CappedTable::change).
inline constexpr auto kKeepsItsCost = [](auto&) {};

template <class K, class V, class Cost = NodeCost>
class CappedTable {
 public:
  using Map = std::map<K, V>;

  CappedTable(HostShare& share, std::string_view name, std::size_t max_entries, std::size_t max_bytes = SIZE_MAX)
      : share_(share), name_(name), max_entries_(max_entries), max_bytes_(max_bytes) {}
  ~CappedTable() { share_.give_back(bytes_); }
  CappedTable(const CappedTable&) = delete;
  CappedTable& operator=(const CappedTable&) = delete;

  const Map& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool contains(const K& key) const { return entries_.contains(key); }
  const V* find(const K& key) const {
    auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : &found->second;
  }
  const V& at(const K& key) const { return entries_.at(key); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  // What the entries cost together.
  std::size_t bytes() const { return bytes_; }

  // Sets table[key] = value: an entry already there is replaced, a new one must find the table
  // under its entry cap; either must fit the size cap and the share, or the table is unchanged.
  WitResult<void> put(K key, V value) {
    auto found = entries_.find(key);
    if (found == entries_.end() && entries_.size() >= max_entries_)
      return share_.refused(name_, HostShare::Refusal::OwnCap, max_entries_);
    std::size_t held = found == entries_.end() ? 0 : Cost{}(found->first, found->second);
    std::size_t needed = Cost{}(key, value);
    if (auto refused = take(held, needed, name_); !refused) return refused;
    if (found != entries_.end())
      found->second = std::move(value);
    else
      entries_.emplace(std::move(key), std::move(value));
    return {};
  }

  // Keeps `value` under a fresh handle from `counter`; a refused entry draws no handle.
  WitResult<std::uint64_t> add(std::uint64_t& counter, V value) requires std::is_same_v<K, std::uint64_t> {
    if (entries_.size() >= max_entries_) return share_.refused(name_, HostShare::Refusal::OwnCap, max_entries_);
    if (auto refused = take(0, Cost{}(counter, value), name_); !refused) return tl::unexpected(refused.error());
    std::uint64_t handle = counter++;
    entries_.emplace(handle, std::move(value));
    return handle;
  }

  // Changes the entry under `key` with `apply`, then costs it again: a change that passes the
  // size cap or the share is undone with `undo` and refused under `name` (the table's own by
  // default). A key not there changes nothing.
  template <class Apply, class Undo>
  WitResult<void> change(const K& key, Apply&& apply, Undo&& undo, std::string_view name = {}) {
    auto found = entries_.find(key);
    if (found == entries_.end()) return {};
    std::size_t held = Cost{}(found->first, found->second);
    apply(found->second);
    std::size_t needed = Cost{}(found->first, found->second);
    auto taken = take(held, needed, name.empty() ? name_ : name);
    if (!taken) undo(found->second);
    return taken;
  }

  // Removes the entry under `key`, when it is there.
  void erase(const K& key) {
    auto found = entries_.find(key);
    if (found == entries_.end()) return;
    give_back(Cost{}(found->first, found->second));
    entries_.erase(found);
  }

  void clear() {
    give_back(bytes_);
    entries_.clear();
  }

 private:
  WitResult<void> take(std::size_t held, std::size_t needed, std::string_view name) {
    if (needed > held && needed - held > max_bytes_ - bytes_)
      return share_.refused(name, HostShare::Refusal::OwnCap, max_bytes_);
    if (auto why = share_.reshare(held, needed); why != HostShare::Refusal::None) return share_.refused(name, why);
    bytes_ = bytes_ - held + needed;
    return {};
  }
  void give_back(std::size_t bytes) {
    share_.give_back(bytes);
    bytes_ -= bytes;
  }

  HostShare& share_;
  const std::string_view name_;
  const std::size_t max_entries_;
  const std::size_t max_bytes_;
  Map entries_;
  std::size_t bytes_ = 0;
};

namespace detail {

// A text, or a keyed text, cut so that the element costs no more than `bytes`.
inline void cut_to(std::string& text, std::size_t bytes) {
  text.resize(bytes > sizeof(std::string) ? std::min(text.size(), bytes - sizeof(std::string)) : 0);
}
template <class K>
void cut_to(std::pair<K, std::string>& entry, std::size_t bytes) {
  std::size_t fixed = sizeof(entry);
  entry.second.resize(bytes > fixed ? std::min(entry.second.size(), bytes - fixed) : 0);
}

template <class V>
concept Keyed = requires(const V& value) {
  { value.first } -> std::convertible_to<std::uint64_t>;
};

}  // namespace detail

template <class V, class Cost = ElementCost>
class RollingTable {
 public:
  RollingTable(HostShare& share, std::string_view name, std::size_t max_entries, std::size_t max_bytes = SIZE_MAX)
      : share_(&share), name_(name), max_entries_(max_entries), max_bytes_(max_bytes) {}
  ~RollingTable() {
    if (share_) share_->give_back(bytes_);
  }
  // Moved, the entries take their share along.
  RollingTable(RollingTable&& other) noexcept
      : share_(std::exchange(other.share_, nullptr)),
        name_(other.name_),
        max_entries_(other.max_entries_),
        max_bytes_(other.max_bytes_),
        entries_(std::move(other.entries_)),
        bytes_(std::exchange(other.bytes_, 0)) {}
  RollingTable& operator=(RollingTable&& other) noexcept {
    if (this == &other) return *this;
    if (share_) share_->give_back(bytes_);
    share_ = std::exchange(other.share_, nullptr);
    name_ = other.name_;
    max_entries_ = other.max_entries_;
    max_bytes_ = other.max_bytes_;
    entries_ = std::move(other.entries_);
    bytes_ = std::exchange(other.bytes_, 0);
    return *this;
  }

  const std::deque<V>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::size_t bytes() const { return bytes_; }

  // Appends `value`; past the caps, or past what the share has room for, the oldest go (the new
  // one last: one that finds no room even alone is not kept).
  void push(V value) {
    bool dropped = false;
    if constexpr (requires { detail::cut_to(value, max_bytes_); }) {
      if (Cost{}(value) > max_bytes_) {
        detail::cut_to(value, max_bytes_);
        dropped = true;
      }
    }
    std::size_t needed = bytes_ + Cost{}(value);
    entries_.push_back(std::move(value));
    while (entries_.size() > max_entries_ || needed > max_bytes_ ||
           share_->reshare(bytes_, needed) != HostShare::Refusal::None) {
      needed -= Cost{}(entries_.front());
      entries_.pop_front();
      dropped = true;
    }
    bytes_ = needed;
    if (dropped) share_->dropped_oldest(name_);
  }

  // The entry under the handle `key` (kept in rising order), when it is still there.
  bool contains(std::uint64_t key) const requires detail::Keyed<V> { return locate(key) != entries_.end(); }
  void erase(std::uint64_t key) requires detail::Keyed<V> {
    auto found = locate(key);
    if (found == entries_.end()) return;
    std::size_t cost = Cost{}(*found);
    share_->give_back(cost);
    bytes_ -= cost;
    entries_.erase(found);
  }

  void clear() {
    share_->give_back(bytes_);
    bytes_ = 0;
    entries_.clear();
  }

 private:
  auto locate(std::uint64_t key) const {
    auto found = std::lower_bound(entries_.begin(), entries_.end(), key,
                                  [](const V& entry, std::uint64_t k) { return entry.first < k; });
    return found != entries_.end() && found->first == key ? found : entries_.end();
  }

  HostShare* share_;
  std::string_view name_;
  std::size_t max_entries_;
  std::size_t max_bytes_;
  std::deque<V> entries_;
  std::size_t bytes_ = 0;
};

// What a rolling table held as an entry of another table holds beside itself: nothing, since its
// entries take their own share as they come.
template <class V, class Cost>
constexpr std::size_t heap_bytes(const RollingTable<V, Cost>&) {
  return 0;
}

}  // namespace orbin::wasm
