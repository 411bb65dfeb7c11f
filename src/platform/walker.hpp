#pragma once
// Depth-first walks of folder trees in the file system's own listing order, from a path or
// from an open folder.
//
// The root is the walk's first entry (depth 0) and is followed when it is a symbolic link;
// links below the root are reported as entries of their own and never followed. A folder's
// entry comes before its contents. Entries that cannot be read (no access, vanished during
// the walk, a root that does not exist) are left out without a message.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folder.hpp"

namespace orbin::platform {

struct WalkEntry {
  std::string path;  // the root followed by the names below it, joined with "/"; raw bytes
  std::uint32_t name_begin = 0;
  std::uint32_t name_size = 0;
  std::uint32_t depth = 0;
  EntryKind kind = EntryKind::Other;

  std::string_view name() const { return std::string_view(path).substr(name_begin, name_size); }
};

struct WalkOptions {
  // Entries deeper than this are not reported; folders at this depth are not entered.
  std::size_t max_depth = 0;
  // Decides for every entry, the root included (unless `keep_root`), from its name and kind
  // whether it is kept; a folder that is not kept is not entered. Called from several threads at
  // once when the walk is parallel. Absent keeps everything.
  std::function<bool(std::string_view name, EntryKind kind)> keep;
  // Reads folders on several threads; the entries come in the same order either way. A walk
  // from a folder reads on the calling thread.
  bool parallel = true;
  // At most this many entries are reported, the first in walk order. A walk from a folder
  // stops as soon as it has them; one from a path reads its tree first.
  std::size_t limit = SIZE_MAX;

  // In a walk from a folder: what becomes of an entry `keep` kept, decided from the whole
  // entry and the folder holding it (the root's holder is the folder itself), through which
  // what a link leads to can be looked at. Absent reports every kept entry.
  enum class Visit { Skip, Enter, Report };  // Skip: not a folder entered; Enter: not reported
  std::function<Visit(const WalkEntry& entry, const Folder& holder)> visit;
  // The root is kept whatever `keep` says of its name: `keep` then decides for the entries below
  // it only.
  bool keep_root = false;
};

std::vector<WalkEntry> walk(const std::string& root, const WalkOptions& options);
// The walk from the open folder `start`, whose path `root` the entries' paths begin with. Each
// folder is entered through the descriptor of the one holding it, never through a link, so a
// folder swapped for a link meanwhile leads nowhere else; every level being walked holds a
// descriptor, and a folder that cannot be opened (descriptors run out) is left out alone.
std::vector<WalkEntry> walk(const Folder& start, const std::string& root, const WalkOptions& options);

// The name a walk gives its root: the last component, "src" for "src/" and "a" for "a/.";
// the whole text when there is no last name ("/", ".", "..", "a/..").
std::string_view root_name(std::string_view root);

// The extension of an entry name: after its last dot; none for a name without a dot or whose
// only dot leads (".gitignore"); empty for "foo.".
std::optional<std::string_view> extension_of(std::string_view name);

// Joins a folder path and a name with one "/" (none added when the folder ends in one).
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace orbin::platform
