/*
 * Lists a folder tree in pre-order, each folder ahead of its contents, in two ways. The walk by
 * path reads the tree into nested listings, one per folder, in parallel tasks or by recursion, and
 * only then flattens them, so task timing cannot change the order of folders. The walk from an
 * open Folder keeps a stack of levels, opens subfolders through their parent and stops reading
 * once the limit is reached. It consults `visit` but not `parallel`; the other does the reverse.
 */
#include "platform/walker.hpp"

#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace orbin::platform {

namespace {

WalkEntry entry_in(std::string_view folder, std::string_view name, std::uint32_t depth, EntryKind kind) {
  WalkEntry entry;
  entry.path = join_path(folder, name);
  entry.name_size = static_cast<std::uint32_t>(name.size());
  // The name is the tail of the path: "a/b/c.txt" has 9 characters and the name 5, so it begins at
  // 4.
  entry.name_begin = static_cast<std::uint32_t>(entry.path.size() - name.size());
  entry.depth = depth;
  entry.kind = kind;
  return entry;
}

WalkEntry root_entry(const std::string& root, EntryKind kind) {
  WalkEntry entry;
  entry.path = root;
  std::string_view name = root_name(root);
  // root_name answers a view into `root`, so the pointer difference is an offset, valid in the
  // copied path too: "src/lib/" gives 4.
  entry.name_begin = static_cast<std::uint32_t>(name.data() - root.data());
  entry.name_size = static_cast<std::uint32_t>(name.size());
  entry.kind = kind;
  return entry;
}

// The entries of one folder in listing order; each kept folder carries its own listing,
// filled by the task that read it.
struct Listing {
  struct Item {
    WalkEntry entry;
    // Null for anything but a folder, and for a folder at max_depth, which is listed but not
    // entered.
    std::unique_ptr<Listing> children;
  };
  std::vector<Item> items;
};

class Walk {
 public:
  explicit Walk(const WalkOptions& options) : options_(options) {}

  bool keep(std::string_view name, EntryKind kind) const { return !options_.keep || options_.keep(name, kind); }

  // Listing finishes before any descent starts, so `out.items` no longer grows and the references
  // handed to tasks stay valid. Each task fills only its own Listing, which is why no lock is
  // needed.
  void read(const std::string& dir, std::uint32_t depth, bool follow, Listing& out) {
    list(dir, depth, follow, out);
    if (depth >= options_.max_depth) return;
    for (auto& item : out.items) {
      if (item.entry.kind != EntryKind::Directory) continue;
      item.children = std::make_unique<Listing>();
      descend(item.entry.path, depth + 1, *item.children);
    }
  }

  // The folder is closed again before its folders are read.
  void list(const std::string& dir, std::uint32_t depth, bool follow, Listing& out) {
    auto folder = Folder::open(dir, follow);
    if (!folder) return;
    // A listing cut short by a read error keeps what was read.
    (void)folder->list([&](std::string_view name, EntryKind kind) {
      // With `parallel` set, `keep` can run on several threads at once. Rejecting a folder drops
      // everything below it.
      if (kind == EntryKind::Unknown || !keep(name, kind)) return;
      out.items.push_back({entry_in(dir, name, depth, kind), nullptr});
    });
  }

  void descend(const std::string& dir, std::uint32_t depth, Listing& out) {
    if (options_.parallel) {
      // `depth` is copied because the caller passes a temporary; `dir` and `out` belong to the
      // parent's item, which outlives the task.
      tasks_.run([this, &dir, depth, &out] { read(dir, depth, false, out); });
    } else {
      read(dir, depth, false, out);
    }
  }

  void wait() { tasks_.wait(); }

 private:
  const WalkOptions& options_;
  tbb::task_group tasks_;
};

// Pre-order: each entry, then the contents of its listing; the first `limit` of them.
void flatten(Listing& top, std::vector<WalkEntry>& out, std::size_t limit) {
  std::vector<std::pair<Listing*, std::size_t>> stack{{&top, 0}};
  while (!stack.empty() && out.size() < limit) {
    auto& [listing, next] = stack.back();
    if (next == listing->items.size()) {
      stack.pop_back();
      continue;
    }
    // The index advances before the push below, which may reallocate the stack and leave `next`
    // dangling.
    auto& item = listing->items[next++];
    out.push_back(std::move(item.entry));
    if (item.children) stack.emplace_back(item.children.get(), 0);
  }
}

std::size_t count(const Listing& top) {
  std::size_t n = 0;
  std::vector<const Listing*> stack{&top};
  while (!stack.empty()) {
    const Listing* l = stack.back();
    stack.pop_back();
    n += l->items.size();
    for (const auto& item : l->items)
      if (item.children) stack.push_back(item.children.get());
  }
  return n;
}

}  // namespace

// The last part that is neither empty nor ".": "a/b/./" gives "b". With no such part, or when it
// is "..", the whole root is the answer, as for "/" or "a/..".
std::string_view root_name(std::string_view root) {
  std::string_view last;
  std::size_t pos = 0;
  while (pos < root.size()) {
    std::size_t end = root.find('/', pos);
    if (end == std::string_view::npos) end = root.size();
    std::string_view part = root.substr(pos, end - pos);
    if (!part.empty() && part != ".") last = part;
    pos = end + 1;
  }
  if (last.empty() || last == "..") return root;
  return last;
}

std::optional<std::string_view> extension_of(std::string_view name) {
  if (name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  // A leading dot alone starts no extension: ".profile" has none, "a.tar.gz" has "gz", and "a."
  // has an empty one.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out;
  // An empty `dir` gets no separator, which would turn a relative name into an absolute path.
  bool needs_separator = !dir.empty() && dir.back() != '/';
  out.reserve(dir.size() + name.size() + 1);
  out.append(dir);
  if (needs_separator) out.push_back('/');
  out.append(name);
  return out;
}

std::vector<WalkEntry> walk(const std::string& root, const WalkOptions& options) {
  std::vector<WalkEntry> out;
  auto st = Folder::current().status(root, true);
  if (!st || options.limit == 0) return out;
  Walk walker(options);
  Listing top;
  Listing::Item item;
  item.entry = root_entry(root, st->kind());
  if (!options.keep_root && !walker.keep(item.entry.name(), item.entry.kind)) return out;
  if (item.entry.kind == EntryKind::Directory && options.max_depth > 0) {
    item.children = std::make_unique<Listing>();
    walker.read(root, 1, true, *item.children);
    // Tasks may still be writing to the listings until this returns, so it must come before
    // counting and flattening.
    walker.wait();
  }
  top.items.push_back(std::move(item));
  out.reserve(std::min(count(top), options.limit));
  flatten(top, out, options.limit);
  return out;
}

std::vector<WalkEntry> walk(const Folder& start, const std::string& root, const WalkOptions& options) {
  using Visit = WalkOptions::Visit;
  std::vector<WalkEntry> out;
  auto st = start.status("", true);
  if (!st || options.limit == 0) return out;
  // `keep` is asked before `visit`, and keep_root exempts the root from `keep` alone. Skip drops
  // an entry with its subtree; a result that is neither Skip nor Report leaves the entry out but
  // still descends.
  auto decide = [&](const WalkEntry& entry, const Folder& holder, bool is_root = false) {
    const bool tested = options.keep && !(is_root && options.keep_root);
    if (tested && !options.keep(entry.name(), entry.kind)) return Visit::Skip;
    return options.visit ? options.visit(entry, holder) : Visit::Report;
  };
  // One per folder being walked, innermost last; the first lists `start` itself.
  struct Level {
    Folder owned;
    std::string path;
    std::uint32_t depth = 0;  // of the entries
    std::vector<std::pair<std::string, EntryKind>> entries;
    std::size_t next = 0;
  };
  std::vector<Level> stack;
  auto enter = [&](Folder folder, std::string path, std::uint32_t depth) {
    Level level{std::move(folder), std::move(path), depth, {}, 0};
    // The first level borrows `start` and leaves its own Folder default-constructed; the main loop
    // makes the same choice when the stack holds one level.
    const Folder& listed = stack.empty() ? start : level.owned;
    // A listing cut short by a read error keeps what was read.
    (void)listed.list([&](std::string_view name, EntryKind kind) {
      if (kind != EntryKind::Unknown) level.entries.emplace_back(name, kind);
    });
    stack.push_back(std::move(level));
  };

  WalkEntry top = root_entry(root, st->kind());
  Visit visit = decide(top, start, true);
  if (visit == Visit::Report) out.push_back(top);
  if (visit == Visit::Skip || top.kind != EntryKind::Directory || options.max_depth == 0) return out;
  enter(Folder(), root, 1);
  while (!stack.empty() && out.size() < options.limit) {
    Level& level = stack.back();
    if (level.next == level.entries.size()) {
      stack.pop_back();
      continue;
    }
    const Folder& holder = stack.size() == 1 ? start : level.owned;
    const auto& [name, kind] = level.entries[level.next++];
    WalkEntry entry = entry_in(level.path, name, level.depth, kind);
    visit = decide(entry, holder);
    if (visit == Visit::Skip) continue;
    bool descends = kind == EntryKind::Directory && level.depth < options.max_depth;
    // Copied now because reporting moves the entry, path included, into the result.
    std::string path = descends ? entry.path : std::string();
    if (visit == Visit::Report) out.push_back(std::move(entry));
    if (!descends) continue;
    // A folder that cannot be opened stays reported, without contents.
    auto folder = holder.open_folder(name, false);
    // Entering grows the stack, which may invalidate `level`, `holder` and `name`, so nothing may
    // use them afterwards.
    if (folder) enter(std::move(*folder), std::move(path), level.depth + 1);
  }
  return out;
}

}  // namespace orbin::platform
