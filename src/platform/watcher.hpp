#pragma once
// File-system change notifications over inotify, reported on the watcher's own thread.
//
// A folder is watched by itself and, when recursive, with every folder below it, folders
// created or moved in later included; a single file is watched through its parent folder and
// filtered by name, so a save that replaces the file keeps being seen. Links below a watched
// folder are not followed.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace orbin::platform {

enum class ChangeKind { Created, Deleted, Modified, RenamedFrom, RenamedTo };

struct Notification {
  // Set when changes were lost (the kernel's queue overflowed); no paths then.
  bool lost_changes = false;
  ChangeKind kind = ChangeKind::Modified;
  std::vector<std::string> paths;  // each watched path joined with the names below it
};

class Watcher {
 public:
  using Handler = std::function<void(const Notification&)>;

  // Starts the reader thread. The error is the system's cause.
  static Result<std::unique_ptr<Watcher>> create(Handler handler);
  // Stops the reader thread and waits for it: the handler is not called after this returns.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches `path` (following it when it is a link): a folder with its direct entries, or with
  // the whole tree below it when `recursive`; a file through its parent. The error is the
  // system's cause.
  Result<void> watch(const std::string& path, bool recursive);

  struct State;

 private:
  explicit Watcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orbin::platform
