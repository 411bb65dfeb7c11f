#pragma once
// The one store of running things by id: terminals, tasks, debug adapters, watch sessions.
// Ids are 32-bit, start at 1 and are never 0; past the largest the counter wraps to 1 and skips
// the ids still in use, so a live entry is never replaced. The counter lock is held only while an
// id is taken, and never together with the table lock.
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace orbin {

template <class T>
class IdTable {
 public:
  using Id = std::uint32_t;

  // Stores `entry` under a free id.
  Id add(T entry) {
    Id id = take_id();
    std::lock_guard lock(table_mutex_);
    entries_.emplace(id, std::move(entry));
    return id;
  }

  // Stores what `make(id)` builds under a free id; `make` runs under no lock and answers a
  // Result<T>. When it fails nothing is stored, and the id is not handed out again before the
  // counter comes round.
  template <class Make>
  Result<Id> add_made(Make make) {
    Id id = take_id();
    Result<T> made = make(id);
    if (!made) return fail(std::move(made.error()));
    std::lock_guard lock(table_mutex_);
    entries_.emplace(id, std::move(*made));
    return id;
  }

  // A copy of the entry; empty when the id is unknown.
  std::optional<T> find(Id id) const {
    std::lock_guard lock(table_mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  bool contains(Id id) const {
    std::lock_guard lock(table_mutex_);
    return entries_.contains(id);
  }

  // Runs `f(entry)` with the table lock held. Answers what `f` answers (true for a `f` that
  // answers nothing); empty (false) when the id is unknown.
  template <class F>
  auto with(Id id, F f) {
    std::lock_guard lock(table_mutex_);
    auto it = entries_.find(id);
    return answer(it == entries_.end() ? nullptr : &it->second, f);
  }

  // Takes the entry out and hands it to `end` with the table lock still held; answers as `with`
  // does. The entry stays removed whatever `end` answers.
  template <class F>
  auto remove(Id id, F end) {
    std::lock_guard lock(table_mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return answer(static_cast<T*>(nullptr), end);
    T entry = std::move(it->second);
    entries_.erase(it);
    return answer(&entry, end);
  }

  // Tests: sets the counter, to reach the wrap without four billion adds.
  void restart_ids_for_tests(Id next) {
    std::lock_guard lock(counter_mutex_);
    next_id_ = next;
  }

  // The ids in use, in ascending order.
  std::vector<Id> ids() const {
    std::lock_guard lock(table_mutex_);
    std::vector<Id> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) out.push_back(entry.first);
    return out;
  }

 private:
  template <class F>
  static auto answer(T* entry, F& f) {
    using R = std::invoke_result_t<F&, T&>;
    if constexpr (std::is_void_v<R>) {
      if (!entry) return false;
      f(*entry);
      return true;
    } else {
      if (!entry) return std::optional<R>();
      return std::optional<R>(f(*entry));
    }
  }

  Id take_id() {
    for (;;) {
      Id id;
      {
        std::lock_guard lock(counter_mutex_);
        id = next_id_;
        next_id_ = next_id_ == std::numeric_limits<Id>::max() ? 1 : next_id_ + 1;
      }
      std::lock_guard lock(table_mutex_);
      if (!entries_.contains(id)) return id;
    }
  }

  mutable std::mutex table_mutex_;
  std::map<Id, T> entries_;
  std::mutex counter_mutex_;
  Id next_id_ = 1;
};

}  // namespace orbin
