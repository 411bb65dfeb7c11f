#include "platform/watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/os_error.hpp"
#include "platform/walker.hpp"

namespace orbin::platform {

namespace {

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

std::vector<std::string> folders_below(const std::string& root) {
  WalkOptions options;
  options.max_depth = std::numeric_limits<std::uint32_t>::max();
  options.keep = [](std::string_view, EntryKind kind) { return kind == EntryKind::Directory; };
  std::vector<std::string> out;
  for (auto& e : walk(root, options)) out.push_back(std::move(e.path));
  return out;
}

}  // namespace

struct Watcher::State {
  int inotify_fd = -1;
  int stop_fd = -1;
  Handler handler;
  std::mutex mutex;  // guards `watches`: the caller adds while the reader reads
  std::unordered_map<int, WatchPoint> watches;
  std::thread reader;

  ~State() {
    if (stop_fd >= 0) ::close(stop_fd);
    if (inotify_fd >= 0) ::close(inotify_fd);
  }

  // Adds or widens the watch of one folder; the error is the system's cause.
  Result<int> add(const std::string& folder, const std::string& prefix, bool recursive, bool whole, bool top,
                  const std::string* name) {
    int wd = ::inotify_add_watch(inotify_fd, folder.empty() ? "." : folder.c_str(), kMask);
    if (wd < 0) return fail(last_os_error());
    std::lock_guard lock(mutex);
    auto [it, fresh] = watches.try_emplace(wd);
    WatchPoint& w = it->second;
    if (fresh) w.path = prefix;
    w.recursive = w.recursive || recursive;
    w.whole = w.whole || whole;
    w.top = w.top || top;
    if (name) w.names.insert(*name);
    return wd;
  }

  Result<void> add_tree(const std::string& root, bool top) {
    for (const auto& folder : folders_below(root)) {
      auto added = add(folder, folder, true, true, top && folder == root, nullptr);
      if (!added) return fail(added.error());
    }
    return {};
  }

  void forget_tree(const std::string& root) {
    std::lock_guard lock(mutex);
    for (auto it = watches.begin(); it != watches.end();) {
      const std::string& p = it->second.path;
      if (p == root || (p.size() > root.size() && p.starts_with(root) && p[root.size()] == '/')) {
        ::inotify_rm_watch(inotify_fd, it->first);
        it = watches.erase(it);
      } else {
        ++it;
      }
    }
  }

  void run() {
    // Large reads drain a storm of events in few system calls.
    constexpr std::size_t kBufferSize = 256 * 1024;
    std::unique_ptr<char[]> storage(new char[kBufferSize]);
    char* buffer = storage.get();
    pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      ssize_t n = ::read(inotify_fd, buffer, kBufferSize);
      if (n <= 0) continue;
      for (ssize_t off = 0; off < n;) {
        auto* e = reinterpret_cast<const struct inotify_event*>(buffer + off);
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        handle(*e);
      }
    }
  }

  void handle(const struct inotify_event& e) {
    if (e.mask & IN_Q_OVERFLOW) {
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
    const bool folder = e.mask & IN_ISDIR;
    if (e.mask & IN_CREATE) {
      report(ChangeKind::Created, path);
      if (folder && point.recursive) watch_new_tree(path);
    } else if (e.mask & IN_DELETE) {
      report(ChangeKind::Deleted, path);
    } else if (e.mask & (IN_MODIFY | IN_ATTRIB)) {
      report(ChangeKind::Modified, path);
    } else if (e.mask & IN_MOVED_FROM) {
      // The folder's watches would go on reporting under its old name.
      if (folder && point.recursive) forget_tree(path);
      report(ChangeKind::RenamedFrom, path);
    } else if (e.mask & IN_MOVED_TO) {
      if (folder && point.recursive) (void)add_tree(path, false);
      report(ChangeKind::RenamedTo, path);
    }
  }

  // A folder created inside a recursive watch: watch it and everything in it, then report
  // what it already holds, which was made before its watch existed.
  void watch_new_tree(const std::string& root) {
    (void)add_tree(root, false);
    WalkOptions options;
    options.max_depth = std::numeric_limits<std::uint32_t>::max();
    for (const auto& entry : walk(root, options)) {
      if (entry.path == root) continue;
      if (entry.kind == EntryKind::Directory) (void)add(entry.path, entry.path, true, true, false, nullptr);
      report(ChangeKind::Created, entry.path);
    }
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
  state->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->inotify_fd < 0) return fail(last_os_error());
  state->stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->stop_fd < 0) return fail(last_os_error());
  State* raw = state.get();
  try {
    state->reader = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    return fail(os_error_text(e.code()));
  }
  return std::unique_ptr<Watcher>(new Watcher(std::move(state)));
}

Watcher::~Watcher() {
  std::uint64_t one = 1;
  (void)!::write(state_->stop_fd, &one, sizeof one);
  if (state_->reader.joinable()) state_->reader.join();
}

Result<void> Watcher::watch(const std::string& path, bool recursive) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(last_os_error());
  if (S_ISDIR(st.st_mode)) {
    if (recursive) return state_->add_tree(path, true);
    auto added = state_->add(path, path, false, true, true, nullptr);
    if (!added) return fail(added.error());
    return {};
  }
  auto [parent, name] = split_parent(path);
  auto added = state_->add(parent, parent, false, false, false, &name);
  if (!added) return fail(added.error());
  return {};
}

}  // namespace orbin::platform
