#pragma once
// What the task and debug-adapter stores share: started children under 32-bit ids from a
// counter that starts at 1, and the threads that stream their output.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"

namespace orbin {

template <class Entry>
class ChildTable {
 public:
  // The counter lock is held only while the id is taken, and never with the table lock.
  std::uint32_t add(Entry entry) {
    std::uint32_t id;
    {
      std::lock_guard lock(counter_mutex_);
      id = next_id_++;
    }
    std::lock_guard lock(table_mutex_);
    entries_.emplace(id, std::move(entry));
    return id;
  }

  std::optional<Entry> find(std::uint32_t id) {
    std::lock_guard lock(table_mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  std::vector<std::uint32_t> ids() {
    std::lock_guard lock(table_mutex_);
    std::vector<std::uint32_t> out;
    for (const auto& entry : entries_) out.push_back(entry.first);
    return out;
  }

  // Takes the entry out and hands it to `end` with the table lock still held; empty when
  // the id is unknown. The entry stays removed whatever `end` answers.
  std::optional<Result<void>> remove(std::uint32_t id, const std::function<Result<void>(Entry&)>& end) {
    std::lock_guard lock(table_mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    Entry entry = std::move(it->second);
    entries_.erase(it);
    return end(entry);
  }

 private:
  std::mutex table_mutex_;
  std::map<std::uint32_t, Entry> entries_;
  std::mutex counter_mutex_;
  std::uint32_t next_id_ = 1;
};

// Ends the child's whole process tree and waits for the child; the error is the kill's cause.
Result<void> end_child(platform::Child& child);

// Starts the stdout reader, then a reader that hands each piece of stderr (at most 4096
// input bytes) to `on_stderr_text`, each on a detached thread of its own.
Result<void> start_output_readers(std::function<void()> stdout_reader, platform::UniqueFd stderr_pipe,
                                  std::function<void(std::string)> on_stderr_text);

}  // namespace orbin
