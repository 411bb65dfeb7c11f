#include "platform/watcher.hpp"

#include <linux/magic.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/os_error.hpp"
#include "platform/walker.hpp"

namespace orbin::platform {

namespace {

// One inotify queue: its descriptor, its watches and the reading of its events in batches.
class InotifyQueue {
 public:
  InotifyQueue() = default;
  ~InotifyQueue() { close(); }
  InotifyQueue(const InotifyQueue&) = delete;
  InotifyQueue& operator=(const InotifyQueue&) = delete;

  // Non-blocking, so a reader that was told of events never waits. False with errno set.
  bool open() {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return fd_ >= 0;
  }
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The watch descriptor, or -1 with errno set.
  int add(const std::string& path, std::uint32_t mask) { return ::inotify_add_watch(fd_, path.c_str(), mask); }
  void remove(int wd) { ::inotify_rm_watch(fd_, wd); }

  // Reads one batch of the events that have arrived and calls `event` for each. Answers the
  // bytes read: 0 when none was waiting, below 0 when the read failed (errno set).
  template <class F>
  ssize_t read_batch(F&& event) {
    // Large reads drain a storm of events in few system calls.
    constexpr std::size_t kBufferSize = 256 * 1024;
    if (!buffer_) buffer_.reset(new char[kBufferSize]);
    ssize_t n = ::read(fd_, buffer_.get(), kBufferSize);
    if (n < 0 && errno == EAGAIN) return 0;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buffer_.get() + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      event(*e);
    }
    return n;
  }

 private:
  int fd_ = -1;
  std::unique_ptr<char[]> buffer_;
};

// Opens, accesses and closes are left out: they are not changes, and as the last change of
// a path they would hide a modification.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK;

struct WatchPoint {
  std::string path;  // the prefix of the paths reported for its entries
  bool recursive = false;
  bool whole = false;           // every entry is of interest, else only `names`
  bool top = false;             // a path the caller named: changes to the folder itself count
  std::set<std::string> names;  // single files watched through this folder
};

std::pair<std::string, std::string> split_parent(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

struct Watcher::State {
  InotifyQueue queue;
  int stop_fd = -1;
  std::atomic<bool> stopping = false;
  Handler handler;
  std::mutex mutex;  // guards `watches`, `trees` and `told`: the caller adds while the reader reads
  std::unordered_map<int, WatchPoint> watches;
  std::vector<std::string> trees;  // the folders the caller watches with everything below them
  std::set<std::string> told;      // the folders that could not be watched, each told once
  // Paths a listing reported as made whose own creation may still wait in the queue: that
  // one is not told again. Reader thread only; emptied whenever the queue has been read dry,
  // as every creation a listing saw then lies behind.
  std::unordered_set<std::string> listed;
  std::thread reader;

  ~State() {
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Adds or widens the watch of one folder; answers the errno of a failure.
  ErrnoOr<int> add(const std::string& folder, const std::string& prefix, bool recursive, bool whole, bool top,
                   const std::string* name) {
    int wd = queue.add(folder.empty() ? "." : folder, kMask);
    if (wd < 0) return tl::unexpected(errno);
    std::lock_guard lock(mutex);
    auto [it, fresh] = watches.try_emplace(wd);
    WatchPoint& w = it->second;
    // A folder of a tree is reported where it was found last: one moved while changes were
    // lost keeps its watch, which must not go on naming the old place.
    if (fresh || (recursive && !top)) w.path = prefix;
    w.recursive = w.recursive || recursive;
    w.whole = w.whole || whole;
    w.top = w.top || top;
    if (name) w.names.insert(*name);
    return wd;
  }

  // Tells once that `folder` cannot be watched; a folder gone meanwhile is no news, as its
  // removal is reported.
  void tell_not_watched(const std::string& folder, int error) {
    if (error == ENOENT || error == ENOTDIR) return;
    {
      std::lock_guard lock(mutex);
      if (!told.insert(folder).second) return;
    }
    Notification n;
    n.not_watched = os_error_text(error);
    n.paths.push_back(folder);
    handler(n);
  }

  // Watches `root` and every folder below it, each before it is listed, so that whatever is
  // made in a folder after its listing reaches its watch: nothing falls between the two. With
  // `tell_found`, what the listings find is reported as made. A folder below `root` that cannot be
  // watched is told of and left out with its contents; when `strict`, a failure other than a
  // refused access or a folder gone ends the walk and is answered instead. The error is the
  // errno of a failure to watch `root` itself.
  int watch_tree(const std::string& root, bool top, bool tell_found, bool strict) {
    if (auto added = add(root, root, true, true, top, nullptr); !added) return added.error();
    auto folder = Folder::open(root, top);
    if (!folder) return 0;  // watched, but what it holds cannot be read
    int failure = 0;
    std::vector<std::string> found;
    WalkOptions options;
    options.max_depth = std::numeric_limits<std::uint32_t>::max();
    options.visit = [&](const WalkEntry& entry, const Folder&) {
      if (failure) return WalkOptions::Visit::Skip;
      if (entry.depth == 0) return WalkOptions::Visit::Enter;
      if (tell_found) found.push_back(entry.path);
      if (entry.kind != EntryKind::Directory) return WalkOptions::Visit::Enter;
      auto added = add(entry.path, entry.path, true, true, false, nullptr);
      if (added) return WalkOptions::Visit::Enter;
      if (strict && added.error() != EACCES && added.error() != EPERM && added.error() != ENOENT &&
          added.error() != ENOTDIR) {
        failure = added.error();
      } else {
        tell_not_watched(entry.path, added.error());
      }
      return WalkOptions::Visit::Skip;
    };
    (void)walk(*folder, root, options);
    if (failure) return failure;
    for (auto& path : found) {
      report(ChangeKind::Created, path);
      listed.insert(std::move(path));
    }
    return 0;
  }

  void forget_tree(const std::string& root) {
    std::lock_guard lock(mutex);
    for (auto it = watches.begin(); it != watches.end();) {
      const std::string& p = it->second.path;
      if (p == root || (p.size() > root.size() && p.starts_with(root) && p[root.size()] == '/')) {
        queue.remove(it->first);
        it = watches.erase(it);
      } else {
        ++it;
      }
    }
  }

  void run() {
    pollfd fds[2] = {{queue.fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      // Read until the queue is dry: only then has every creation a listing saw been read.
      ssize_t n;
      while ((n = queue.read_batch([this](const struct inotify_event& e) { handle(e); })) > 0) {
        if (stopping) return;
      }
      if (n == 0) listed.clear();
    }
  }

  void handle(const struct inotify_event& e) {
    if (e.mask & IN_Q_OVERFLOW) {
      rescan();
      Notification lost;
      lost.lost_changes = true;
      handler(lost);
      return;
    }
    WatchPoint point;
    {
      std::lock_guard lock(mutex);
      auto it = watches.find(e.wd);
      if (it == watches.end()) return;
      if (e.mask & IN_IGNORED) {
        watches.erase(it);
        return;
      }
      point = it->second;
    }
    std::string name = e.len ? std::string(e.name) : std::string();
    if (name.empty()) {
      // The folder itself: its parent's watch reports it, unless the caller named it.
      if (!point.top) return;
      if (e.mask & IN_DELETE_SELF) report(ChangeKind::Deleted, point.path);
      if (e.mask & IN_MOVE_SELF) report(ChangeKind::RenamedFrom, point.path);
      if (e.mask & IN_ATTRIB) report(ChangeKind::Modified, point.path);
      return;
    }
    if (!point.whole && !point.names.count(name)) return;
    std::string path = join_path(point.path, name);
    // A creation a listing has reported already, a folder's with all it held then: the folder
    // was watched before it was listed.
    if (auto it = listed.find(path); it != listed.end()) {
      listed.erase(it);
      if (e.mask & IN_CREATE) return;
    }
    const bool folder = e.mask & IN_ISDIR;
    if (e.mask & IN_CREATE) {
      report(ChangeKind::Created, path);
      // What the new folder holds was made before its watch existed: the listing tells it.
      if (folder && point.recursive)
        if (int error = watch_tree(path, false, true, false)) tell_not_watched(path, error);
    } else if (e.mask & IN_DELETE) {
      report(ChangeKind::Deleted, path);
    } else if (e.mask & (IN_MODIFY | IN_ATTRIB)) {
      report(ChangeKind::Modified, path);
    } else if (e.mask & IN_MOVED_FROM) {
      // The folder's watches would go on reporting under its old name.
      if (folder && point.recursive) forget_tree(path);
      report(ChangeKind::RenamedFrom, path);
    } else if (e.mask & IN_MOVED_TO) {
      // The move itself stands for what the folder holds.
      if (folder && point.recursive)
        if (int error = watch_tree(path, false, false, false)) tell_not_watched(path, error);
      report(ChangeKind::RenamedTo, path);
    }
  }

  // Changes were lost, among them maybe the making of folders: every tree is watched again,
  // each folder before it is listed, so that what is made from now on is seen.
  void rescan() {
    std::vector<std::string> roots;
    {
      std::lock_guard lock(mutex);
      roots = trees;
    }
    for (const auto& root : roots) (void)watch_tree(root, true, false, false);
  }

  void report(ChangeKind kind, const std::string& path) {
    Notification n;
    n.kind = kind;
    n.paths.push_back(path);
    handler(n);
  }
};

Watcher::Watcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<Watcher>> Watcher::create(Handler handler) {
  auto state = std::make_unique<State>();
  state->handler = std::move(handler);
  if (!state->queue.open()) return fail(last_os_error());
  state->stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->stop_fd < 0) return fail(last_os_error());
  State* raw = state.get();
  try {
    state->reader = std::thread([raw] { raw->run(); });
    // Named, so that the reader can be told apart among the process's threads.
    ::pthread_setname_np(state->reader.native_handle(), "orbin-watch");
  } catch (const std::system_error& e) {
    return fail(os_error_text(e.code()));
  }
  return std::unique_ptr<Watcher>(new Watcher(std::move(state)));
}

Watcher::~Watcher() {
  state_->stopping = true;
  std::uint64_t one = 1;
  // An eventfd write fails only at its counter's limit, which one write a watcher cannot reach.
  (void)!::write(state_->stop_fd, &one, sizeof one);
  if (state_->reader.joinable()) state_->reader.join();
}

Result<void> Watcher::watch(const std::string& path, bool recursive) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(last_os_error());
  if (S_ISDIR(st.st_mode)) {
    if (!recursive) {
      if (auto added = state_->add(path, path, false, true, true, nullptr); !added)
        return fail(os_error_text(added.error()));
      return {};
    }
    if (int error = state_->watch_tree(path, true, false, true)) return fail(os_error_text(error));
    std::lock_guard lock(state_->mutex);
    // Once each: an overflow watches every tree again.
    if (std::find(state_->trees.begin(), state_->trees.end(), path) == state_->trees.end())
      state_->trees.push_back(path);
    return {};
  }
  auto [parent, name] = split_parent(path);
  if (auto added = state_->add(parent, parent, false, false, false, &name); !added)
    return fail(os_error_text(added.error()));
  return {};
}

bool notifies_every_change(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

struct FolderWatches::State {
  void reset() {
    queue_.close();
    dirs_.clear();
    added_.clear();
    folders_.clear();
  }

  int watch(const std::string& dir) {
    if (auto it = dirs_.find(dir); it != dirs_.end()) return it->second;
    int wd = add(dir, kFolderMask);
    if (wd >= 0 && !watch_the_way(dir)) wd = -1;
    if (wd >= 0) {
      if (char* real = ::realpath(dir.c_str(), nullptr)) {
        if (!watch_the_way(real)) wd = -1;
        std::free(real);
      } else {
        wd = -1;
      }
    }
    dirs_.emplace(dir, wd);
    return wd;
  }

  void follow(int wd, const std::string& name, std::uint32_t id) { folders_[wd].files[name].push_back(id); }

  bool drain(const std::function<void(std::uint32_t)>& changed) {
    if (!queue_.is_open()) return true;
    bool every_file_kept = true;
    for (;;) {
      ssize_t n = queue_.read_batch([&](const struct inotify_event& event) {
        constexpr std::uint32_t kFolderItself = IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
        if (event.len == 0 || (event.mask & kFolderItself)) {
          every_file_kept = false;
          return;
        }
        auto folder = folders_.find(event.wd);
        if (folder == folders_.end()) return;
        std::string name(event.name, ::strnlen(event.name, event.len));
        if (folder->second.on_the_way.count(name)) every_file_kept = false;
        if (auto files = folder->second.files.find(name); files != folder->second.files.end()) {
          for (std::uint32_t id : files->second) changed(id);
          folder->second.files.erase(files);
        }
      });
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) every_file_kept = false;
        break;
      }
    }
    if (!every_file_kept) reset();
    return every_file_kept;
  }

 private:
  // Only what can change a file's text matters (access to it can only make lines unreadable,
  // and those never match). A folder of indexed files: writes to its entries and their
  // renaming and removal. A folder on the way: its own removal and renaming, which it reports
  // itself; the entries of one that holds a link on the way are watched too, as the link
  // reports nothing.
  static constexpr std::uint32_t kWayMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  static constexpr std::uint32_t kLinkFolderMask = kWayMask | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_CREATE;
  static constexpr std::uint32_t kFolderMask = kWayMask | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE;

  int add(const std::string& dir, std::uint32_t mask) {
    auto [it, fresh] = added_.try_emplace(dir, Added{-1, 0});
    if (!fresh && (it->second.wd < 0 || (it->second.mask & mask) == mask)) return it->second.wd;
    if (!queue_.is_open()) {
      if (!queue_.open()) return -1;
      if (budget_ == 0) budget_ = watch_budget();
    }
    int wd = fresh && folders_.size() >= budget_ ? -1 : queue_.add(dir, mask | IN_MASK_ADD);
    if (wd >= 0) folders_[wd];
    it->second = {wd, it->second.mask | mask};
    return wd;
  }

  // Watches each folder above `path`; a link on the way is noted in the folder that holds it.
  bool watch_the_way(const std::string& path) {
    std::size_t start = 0;
    std::string parent = path.starts_with('/') ? "/" : ".";
    while (start < path.size()) {
      std::size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      if (end > start) {
        std::string name = path.substr(start, end - start);
        struct stat st;
        if (::lstat(path.substr(0, end).c_str(), &st) != 0) return false;
        bool link = S_ISLNK(st.st_mode);
        int wd = add(parent, link ? kLinkFolderMask : kWayMask);
        if (wd < 0) return false;
        if (link) folders_[wd].on_the_way.insert(name);
        parent = path.substr(0, end);
      }
      start = end + 1;
    }
    return true;
  }

  // A share of the user's watches: file watching sessions need them too.
  static std::size_t watch_budget() {
    std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
    std::size_t limit = 8192;
    in >> limit;
    return std::max<std::size_t>(limit / 4, 1);
  }

  struct Folder {
    std::unordered_map<std::string, std::vector<std::uint32_t>> files;
    std::unordered_set<std::string> on_the_way;
  };
  InotifyQueue queue_;
  std::size_t budget_ = 0;
  std::unordered_map<std::string, int> dirs_;  // folder text: its watch once the way is watched too
  struct Added {
    int wd;
    std::uint32_t mask;
  };
  std::unordered_map<std::string, Added> added_;  // folder text: its own watch
  std::unordered_map<int, Folder> folders_;
};

FolderWatches::FolderWatches() : state_(std::make_unique<State>()) {}
FolderWatches::~FolderWatches() = default;
void FolderWatches::reset() { state_->reset(); }
int FolderWatches::watch(const std::string& dir) { return state_->watch(dir); }
void FolderWatches::follow(int wd, const std::string& name, std::uint32_t id) { state_->follow(wd, name, id); }
bool FolderWatches::drain(const std::function<void(std::uint32_t)>& changed) { return state_->drain(changed); }

}  // namespace orbin::platform
