#include "sessions/watch.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/file_io.hpp"
#include "platform/folder.hpp"
#include "platform/walker.hpp"
#include "platform/watcher.hpp"
#include "text/glob.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace orbin::sessions {
namespace {

using Clock = std::chrono::steady_clock;

std::string session_not_found(std::uint32_t id) { return fmt::format("Watch session {} not found", id); }

constexpr auto kTick = std::chrono::milliseconds(10);
constexpr std::uint64_t kMaxContentBytes = 102400;

const platform::Folder& here() { return platform::Folder::current(); }

// Longer quiet times are held to this (a century), so that clock arithmetic cannot overflow;
// either way the changes wait for as long as changes keep coming.
constexpr std::uint64_t kLongestDebounceMs = 100ull * 366 * 24 * 3600 * 1000;

struct Change {
  std::string path;
  platform::ChangeKind kind;
  bool is_dir;
  // In place of a change: changes were lost, so the whole of what is watched is to be looked
  // at again; or the folder `path` cannot be watched, for this cause.
  bool lost = false;
  std::optional<std::string> not_watched;
};

// Filled by the watcher's thread, emptied by the batch task; it never blocks the sender for
// longer than one append.
class ChangeQueue {
 public:
  // True when the change is the first one waiting: the batch task may be resting.
  bool push(Change c) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    items_.push_back(std::move(c));
    return items_.size() == 1;
  }
  bool empty() {
    std::lock_guard lock(mutex_);
    return items_.empty();
  }
  std::deque<Change> take_all() {
    std::lock_guard lock(mutex_);
    return std::exchange(items_, {});
  }
  // The batch task is gone: later changes are dropped.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
  }

 private:
  std::mutex mutex_;
  std::deque<Change> items_;
  bool closed_ = false;
};

std::optional<glob::GlobSet> build_ignore_set(const std::vector<std::string>& patterns, std::string& error) {
  if (patterns.empty()) return std::nullopt;
  auto set = glob::compile_all(patterns);
  if (!set) {
    error = fmt::format("Invalid pattern '{}': {}", set.error().pattern, set.error().message);
    return std::nullopt;
  }
  return std::move(*set);
}

// Which changed paths the session reports.
class PathFilter {
 public:
  PathFilter(std::vector<std::string> roots, std::optional<glob::GlobSet> ignore,
             std::optional<std::unordered_set<std::string>> extensions)
      : roots_(std::move(roots)), ignore_(std::move(ignore)), extensions_(std::move(extensions)) {}

  void replace_ignore(std::optional<glob::GlobSet> ignore) {
    std::unique_lock lock(mutex_);
    ignore_ = std::move(ignore);
  }

  bool ignores(const std::string& path) const {
    std::shared_lock lock(mutex_);
    return ignore_ && ignored(*ignore_, path);
  }

  bool admits(const std::string& path) const {
    if (ignores(path)) return false;
    if (extensions_) {
      std::size_t slash = path.rfind('/');
      auto ext = platform::extension_of(slash == std::string::npos ? path : std::string_view(path).substr(slash + 1));
      if (!ext || !utf8::is_valid(*ext) || !extensions_->count(unicode::to_lower(*ext))) return false;
    }
    return true;
  }

 private:
  // The whole path, then each name below the watched path by itself: the folders above a
  // workspace say nothing about what in it to ignore.
  bool ignored(const glob::GlobSet& set, const std::string& path) const {
    if (set.matches(utf8::decode_lossy(path))) return true;
    std::string_view below = path;
    std::size_t best = 0;
    for (const auto& root : roots_) {
      bool inside = path == root || (path.starts_with(root) && (root.ends_with('/') || path[root.size()] == '/'));
      if (inside && root.size() >= best) {
        best = root.size();
        below = std::string_view(path).substr(root.size());
      }
    }
    for (std::size_t pos = 0; pos < below.size();) {
      std::size_t end = below.find('/', pos);
      if (end == std::string_view::npos) end = below.size();
      std::string_view name = below.substr(pos, end - pos);
      if (!name.empty() && utf8::is_valid(name) && set.matches(name)) return true;
      pos = end + 1;
    }
    return false;
  }

  const std::vector<std::string> roots_;
  mutable std::shared_mutex mutex_;
  std::optional<glob::GlobSet> ignore_;
  const std::optional<std::unordered_set<std::string>> extensions_;
};

std::string_view kind_name(platform::ChangeKind kind) {
  switch (kind) {
    case platform::ChangeKind::Created:
      return "created";
    case platform::ChangeKind::Deleted:
      return "deleted";
    case platform::ChangeKind::Modified:
      return "modified";
    case platform::ChangeKind::RenamedFrom:
      return "renamed_from";
    case platform::ChangeKind::RenamedTo:
      return "renamed_to";
  }
  return "unknown";
}

// A regular file's text when it is small enough and valid UTF-8.
Json content_of(const Change& c) {
  if (c.kind == platform::ChangeKind::Deleted) return nullptr;
  auto status = here().status(c.path, true);
  if (!status || !S_ISREG(status->mode) || status->size > kMaxContentBytes) return nullptr;
  auto text = platform::read_file_text(c.path, kMaxContentBytes);
  if (!text || !utf8::is_valid(*text)) return nullptr;
  return *text;
}

std::uint64_t unix_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Ticks every 10 ms on the shared task pool: takes what the queue holds and, once the session
// has been quiet for the debounce time, emits the pending changes as one batch. With nothing
// waiting and nothing pending it rests, and the next change wakes it for a tick 10 ms later, so
// an idle session costs no wake-ups.
class BatchTask : public std::enable_shared_from_this<BatchTask> {
 public:
  BatchTask(AppHandle& app, std::shared_ptr<ChangeQueue> queue, std::chrono::milliseconds debounce, bool emit_content,
            std::uint32_t id)
      : app_(app), queue_(std::move(queue)), debounce_(debounce), emit_content_(emit_content), id_(id) {}

  void start() { wake(); }

  // A change has arrived in an empty queue.
  void wake() {
    std::lock_guard lock(mutex_);
    if (stopped_ || ticking_) return;
    ticking_ = true;
    schedule();
  }

  // Returns once no tick is running; later ticks do nothing, so nothing more is emitted.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    pending_.clear();
    if (quiet_end_) quiet_end_->cancel();
  }

 private:
  // Called with the lock held. A late tick is followed by the next one a whole tick later:
  // missed ticks are not made up.
  void schedule() {
    app_.tasks().after(kTick, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->tick();
    });
  }

  void tick() {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    step();
    // A change pushed after this look finds the task resting and wakes it (wake waits for the lock).
    if (pending_.empty() && queue_->empty()) {
      ticking_ = false;
      return;
    }
    schedule();
  }

  void quiet_time_ended() {
    std::lock_guard lock(mutex_);
    if (!stopped_) step();
  }

  // Called with the lock held: takes what the queue holds and emits once the session has been
  // quiet for the debounce time.
  void step() {
    auto arrived = queue_->take_all();
    auto now = Clock::now();
    if (!arrived.empty()) {
      for (auto& c : arrived) pending_.push_back(std::move(c));
      last_change_ = now;
      // The quiet time ends between two ticks: wake right then rather than up to a tick later.
      // One such wake is pending at a time.
      if (debounce_.count() > 0) {
        if (quiet_end_) quiet_end_->cancel();
        quiet_end_ = app_.tasks().after(debounce_, [weak = weak_from_this()] {
          if (auto self = weak.lock()) self->quiet_time_ended();
        });
      }
    }
    if (last_change_ && now - *last_change_ >= debounce_ && !pending_.empty()) {
      emit();
      last_change_.reset();
    }
  }

  void emit() {
    // Each path keeps its last change.
    std::unordered_map<std::string, Change> latest;
    bool rescan = false;
    Json not_watched = Json::array();
    for (auto& c : pending_) {
      if (c.lost) {
        rescan = true;
      } else if (c.not_watched) {
        not_watched.push_back(Json{{"path", utf8::decode_lossy(c.path)}, {"error", *c.not_watched}});
      } else {
        latest.insert_or_assign(c.path, std::move(c));
      }
    }
    pending_.clear();
    Json events = Json::array();
    for (const auto& [path, c] : latest) {
      events.push_back(Json{{"path", utf8::decode_lossy(path)},
                            {"kind", kind_name(c.kind)},
                            {"is_dir", c.is_dir},
                            {"content", emit_content_ ? content_of(c) : Json()}});
    }
    Json batch{{"watch_id", id_}, {"events", std::move(events)}, {"timestamp", unix_millis()}};
    // Each only where there is something to say: a session that loses nothing and reaches every
    // folder sends its batches as it always did.
    if (rescan) batch["rescan"] = true;
    if (!not_watched.empty()) batch["not_watched"] = std::move(not_watched);
    app_.events().emit("watch-batch", std::move(batch));
  }

  AppHandle& app_;
  const std::shared_ptr<ChangeQueue> queue_;
  const std::chrono::milliseconds debounce_;
  const bool emit_content_;
  const std::uint32_t id_;
  std::mutex mutex_;  // held by a running tick
  bool stopped_ = false;
  bool ticking_ = false;  // a tick is scheduled or running; false while the task rests
  std::vector<Change> pending_;
  std::optional<Clock::time_point> last_change_;
  std::shared_ptr<TaskPool::Timer> quiet_end_;
};

}  // namespace

struct WatchStore::Session {
  std::vector<std::string> paths;
  std::shared_ptr<PathFilter> filter;
  std::shared_ptr<ChangeQueue> queue;
  std::shared_ptr<BatchTask> batch;
  std::unique_ptr<platform::Watcher> watcher;

  ~Session() {
    if (batch) batch->stop();
    watcher.reset();  // joins the reader thread
    if (queue) queue->close();
  }
};

WatchStore::WatchStore() = default;
WatchStore::~WatchStore() = default;

Result<std::uint32_t> WatchStore::start(AppHandle& app, const std::vector<std::string>& paths,
                                        const WatchSettings& settings) {
  if (paths.empty()) return fail("At least one path must be provided");
  std::vector<std::string> existing;
  for (const auto& p : paths) {
    if (here().status(p, true)) existing.push_back(p);
  }
  if (existing.empty()) return fail("No valid paths to watch");
  return sessions_.add_made([&](std::uint32_t id) -> Result<std::unique_ptr<Session>> {
    std::string error;
    auto ignore = build_ignore_set(settings.ignore_patterns, error);
    if (!error.empty()) return fail(error);
    std::optional<std::unordered_set<std::string>> extensions;
    if (settings.file_extensions) {
      extensions.emplace();
      for (const auto& e : *settings.file_extensions) extensions->insert(unicode::to_lower(e));
    }

    auto session = std::make_unique<Session>();
    session->paths = existing;
    session->filter = std::make_shared<PathFilter>(existing, std::move(ignore), std::move(extensions));
    session->queue = std::make_shared<ChangeQueue>();
    session->batch = std::make_shared<BatchTask>(
        app, session->queue, std::chrono::milliseconds(std::min(settings.debounce_ms, kLongestDebounceMs)),
        settings.emit_content, id);
    session->batch->start();

    auto watcher =
        platform::Watcher::create([filter = session->filter, queue = session->queue,
                                   batch = std::weak_ptr<BatchTask>(session->batch)](const platform::Notification& n) {
          auto queue_one = [&](Change c) {
            if (queue->push(std::move(c)))
              if (auto task = batch.lock()) task->wake();
          };
          if (n.lost_changes) return queue_one({{}, n.kind, false, true, std::nullopt});
          if (n.not_watched) {
            for (const auto& path : n.paths)
              if (!filter->ignores(path)) queue_one({path, n.kind, true, false, n.not_watched});
            return;
          }
          for (const auto& path : n.paths) {
            if (!filter->admits(path)) continue;
            auto status = here().status(path, true);
            bool is_dir = status && status->is_folder();
            queue_one({path, n.kind, is_dir, false, std::nullopt});
          }
        });
    // A failure from here on discards the session (ending its batch task) but keeps the id used.
    if (!watcher) return fail("Failed to create watcher: " + watcher.error());
    session->watcher = std::move(*watcher);
    for (const auto& p : existing) {
      if (auto watched = session->watcher->watch(p, settings.recursive); !watched)
        return fail(fmt::format("Failed to watch '{}': {}", p, watched.error()));
    }

    return session;
  });
}

Result<void> WatchStore::stop(std::uint32_t id) {
  std::unique_ptr<Session> session;
  // Ended outside the table lock: ending joins the session's reader thread.
  if (!sessions_.remove(id, [&](std::unique_ptr<Session>& entry) { session = std::move(entry); }))
    return fail(session_not_found(id));
  session.reset();
  return {};
}

Result<void> WatchStore::update_patterns(std::uint32_t id, const std::vector<std::string>& patterns) {
  auto updated = sessions_.with(id, [&](std::unique_ptr<Session>& session) -> Result<void> {
    std::string error;
    auto ignore = build_ignore_set(patterns, error);
    if (!error.empty()) return fail(error);
    session->filter->replace_ignore(std::move(ignore));
    return {};
  });
  if (!updated) return fail(session_not_found(id));
  return *updated;
}

std::vector<std::uint32_t> WatchStore::list() const { return sessions_.ids(); }

bool WatchStore::is_active(std::uint32_t id) const { return sessions_.contains(id); }

}  // namespace orbin::sessions
