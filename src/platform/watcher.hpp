#pragma once
// File-system change notifications over inotify: a watcher reporting on its own thread, and
// folder watches that the index reads when it asks.
//
// The watcher: a folder is watched by itself and, when recursive, with every folder below
// it, folders created or moved in later included; a single file is watched through its parent
// folder and filtered by name, so a save that replaces the file keeps being seen. Links below
// a watched folder are not followed. Each folder is watched before it is listed, so nothing
// made in a new folder goes unreported: what its listing finds is reported as created, and
// the creations its watch reports as well are reported once. When the kernel's queue
// overflows, every tree is watched again in the same way (folders made meanwhile included)
// and the loss is reported, for the caller to look again. A folder below a watched one that
// cannot be watched (no access) is left out with its contents and reported once; watching
// goes on around it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace orbin::platform {

enum class ChangeKind { Created, Deleted, Modified, RenamedFrom, RenamedTo };

struct Notification {
  // Set when changes were lost (the kernel's queue overflowed); no paths then.
  bool lost_changes = false;
  // Set when the folder in `paths` cannot be watched: the system's cause. What changes in it
  // goes unseen.
  std::optional<std::string> not_watched;
  ChangeKind kind = ChangeKind::Modified;
  std::vector<std::string> paths;  // each watched path joined with the names below it
};

class Watcher {
 public:
  using Handler = std::function<void(const Notification&)>;

  // Starts the reader thread. The handler is called on it, and on the thread of `watch` for
  // the folders that call finds it cannot watch. The error is the system's cause.
  static Result<std::unique_ptr<Watcher>> create(Handler handler);
  // Stops the reader thread and waits for it: the handler is not called after this returns.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches `path` (following it when it is a link): a folder with its direct entries, or with
  // the whole tree below it when `recursive`; a file through its parent. The error is the
  // system's cause of a failure to watch `path` itself, or of one below it other than a
  // refused access (out of watches, say).
  Result<void> watch(const std::string& path, bool recursive);

  struct State;

 private:
  explicit Watcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Change notifications on the folders of files that were read, taken in when asked (they have
// no thread of their own). They tell which files may no longer hold what was read, so that a
// search can pass over lines that cannot match without reading them. A folder is watched
// before its files are read; anything that cannot be told for sure (a lost notification, a
// folder on the way renamed, removed or unmounted) counts as a change of every file. Not
// seen: writes through a shared memory mapping, and through a second name given to a file
// after it was read (callers trust no file that has one then).
class FolderWatches {
 public:
  FolderWatches();
  ~FolderWatches();
  FolderWatches(const FolderWatches&) = delete;
  FolderWatches& operator=(const FolderWatches&) = delete;

  // Drops every watch and every followed file.
  void reset();
  // The watch of folder `dir`, the folders on the way to it (as written and as resolved)
  // watched too; -1 when that cannot be done.
  int watch(const std::string& dir);
  // File `id` is the entry `name` of the folder watched as `wd`.
  void follow(int wd, const std::string& name, std::uint32_t id);
  // Reads the notifications that have arrived and calls `changed(id)` for each followed file
  // that may have changed. Answers false when every file may have changed; the watches are
  // then dropped.
  bool drain(const std::function<void(std::uint32_t id)>& changed);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Whether every change to the file system holding `fd` reaches the change notifications:
// remote and user-space file systems may change under us unseen.
bool notifies_every_change(int fd);

}  // namespace orbin::platform
