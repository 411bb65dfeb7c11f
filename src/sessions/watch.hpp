#pragma once
// File-watch sessions, each under an id of its own (core/id_table.hpp): each reports the changes
// below its paths as debounced "watch-batch" events. Beside `watch_id`, `events` and
// `timestamp`, a batch carries `rescan`: true when changes were lost (the kernel's queue
// overflowed), so that the whole of what is watched is to be read again, and `not_watched`:
// [{`path`, `error`}] naming, once each, the folders below a watched one that cannot be
// watched (watching goes on around them); each key only in a batch that has one.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "core/id_table.hpp"
#include "core/result.hpp"

namespace orbin::sessions {

struct WatchSettings {
  bool recursive = false;
  std::uint64_t debounce_ms = 100;
  std::optional<std::vector<std::string>> file_extensions;
  std::vector<std::string> ignore_patterns;
  bool emit_content = false;
};

class WatchStore {
 public:
  WatchStore();
  ~WatchStore();
  WatchStore(const WatchStore&) = delete;
  WatchStore& operator=(const WatchStore&) = delete;

  Result<std::uint32_t> start(AppHandle& app, const std::vector<std::string>& paths, const WatchSettings& settings);
  // Ends the session; nothing of it is emitted once this has answered.
  Result<void> stop(std::uint32_t id);
  Result<void> update_patterns(std::uint32_t id, const std::vector<std::string>& patterns);
  std::vector<std::uint32_t> list() const;
  bool is_active(std::uint32_t id) const;

  struct Session;

 private:
  IdTable<std::unique_ptr<Session>> sessions_;
};

}  // namespace orbin::sessions
