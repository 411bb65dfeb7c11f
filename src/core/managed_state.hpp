#pragma once
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace orbin {

// Process-wide state objects, one per type, looked up by type. Objects are added during
// start-up (and StorageDb by the setup step) and never removed.
class ManagedState {
 public:
  template <class T>
  void manage(std::shared_ptr<T> object) {
    manage(std::type_index(typeid(T)), std::move(object));
  }
  // `object` is a T for `type`'s T.
  void manage(std::type_index type, std::shared_ptr<void> object) {
    std::lock_guard lock(mutex_);
    auto [it, added] = objects_.insert_or_assign(type, std::move(object));
    if (added) order_.push_back(it->first);
  }

  // The types in the order they were first managed.
  std::vector<std::type_index> order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }

  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
  std::vector<std::type_index> order_;
};

}  // namespace orbin
