// Files and folders: every path passes the sandbox first and is then opened beneath its
// workspace folder's descriptor; every failure of the system reaches the extension as its
// error text.
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <optional>

#include "core/log.hpp"
#include "core/os_error.hpp"
#include "platform/file_io.hpp"
#include "platform/folder.hpp"
#include "text/utf8.hpp"
#include "wasm/host/sandbox.hpp"
#include "wasm/host/state.hpp"

namespace orbin::wasm {
namespace {

// Whole files travel in memory and then into the extension's 32-bit memory.
constexpr std::size_t kMaxFileBytes = std::size_t{1} << 30;

constexpr std::uint32_t kTypeFile = 1;
constexpr std::uint32_t kTypeDirectory = 2;
constexpr std::uint32_t kTypeSymlink = 64;

tl::unexpected<std::string> os_failure(int error) { return tl::unexpected(os_error_text(error)); }
tl::unexpected<std::string> beneath_failed(int error) { return tl::unexpected(beneath_failure(error)); }

std::uint64_t unix_ms(const timespec& time) {
  if (time.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(time.tv_sec) * 1000 + static_cast<std::uint64_t>(time.tv_nsec) / 1'000'000;
}

// What the path leads to, links followed, or none when it cannot be reached.
std::optional<platform::FileStatus> status_of(const WorkspacePath& path) {
  auto opened = path.open(O_PATH);
  if (!opened) return std::nullopt;
  auto status = platform::status_of(opened->get());
  if (!status) return std::nullopt;
  return *status;
}

// A regular file opened with `flags` (without blocking) and its status.
WitResult<std::pair<platform::UniqueFd, platform::FileStatus>> open_regular(const WorkspacePath& path, int flags,
                                                                            mode_t mode = 0) {
  auto opened = path.open(flags | platform::kOpenWithoutBlocking, mode);
  if (!opened) {
    // A socket, and a FIFO opened for writing without a reader, refuse the open itself: name
    // what the path is rather than the bare errno.
    if (opened.error() == ENXIO) {
      if (auto probe = path.open(O_PATH)) {
        if (auto regular = platform::require_regular_file(probe->get()); !regular)
          return tl::unexpected(regular.error());
      }
    }
    return beneath_failed(opened.error());
  }
  auto st = platform::require_regular_file(opened->get());
  if (!st) return tl::unexpected(st.error());
  return std::pair{std::move(*opened), *st};
}

// An open folder's entries in the system's order, without "." and ".."; a listing cut short by
// a read error keeps what was read.
std::vector<std::pair<std::string, platform::EntryKind>> entries_of(const platform::Folder& folder) {
  std::vector<std::pair<std::string, platform::EntryKind>> entries;
  (void)folder.list([&](std::string_view name, platform::EntryKind kind) { entries.emplace_back(name, kind); });
  return entries;
}

using Fill = std::function<WitResult<void>(int fd)>;

// Writes the file anew beside the old one and renames it over it: the old file's other links
// (a hard link planted in the workspace may lead to a file outside) keep their content.
WitResult<void> replace_file(const WorkspacePath& path, const platform::FileStatus& old, const Fill& fill) {
  std::size_t slash = path.relative.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : path.relative.substr(0, slash);
  std::string name = slash == std::string::npos ? path.relative : path.relative.substr(slash + 1);
  // A path below its folder was opened beneath the folder's descriptor, which it holds.
  auto opened = path.root->open_beneath(folder, O_PATH | O_DIRECTORY);
  if (!opened) return beneath_failed(opened.error());
  const platform::Folder parent(std::move(*opened));
  auto replacement = parent.replacement(name, 0600);
  if (!replacement) return os_failure(replacement.error());
  if (auto written = fill(replacement->fd()); !written) return written;
  if (int error = replacement->set_mode(old.mode & 07777)) return os_failure(error);
  // The name must still lead to the file that was checked, or the write would land elsewhere.
  auto now = parent.status(name, false);
  if (!now || !now->same_file(old)) return tl::unexpected(std::string("the file was replaced while it was written"));
  if (int error = replacement->commit()) return os_failure(error);
  return {};
}

// Writes a regular file through `fill`: created with `mode` when missing (only then, with
// `exclusive`), else emptied first. A file that is `unchanged_if` (the source of a copy onto
// itself) is left as it is.
WitResult<void> write_file_through(const WorkspacePath& path, bool exclusive, mode_t mode, const Fill& fill,
                                   const platform::FileStatus* unchanged_if = nullptr) {
  auto opened = open_regular(path, O_WRONLY | O_CREAT | (exclusive ? O_EXCL : 0), mode);
  if (!opened) return tl::unexpected(opened.error());
  auto& [file, st] = *opened;
  if (unchanged_if && st.same_file(*unchanged_if)) return {};
  if (st.links > 1 && !path.relative.empty()) return replace_file(path, st, fill);
  if (auto emptied = platform::truncate_file(file.get(), 0); !emptied)
    return tl::unexpected(os_error_text(emptied.error()));
  if (auto written = fill(file.get()); !written) return written;
  if (auto closed = platform::close_file(std::move(file)); !closed)
    return tl::unexpected(os_error_text(closed.error()));
  return {};
}

}  // namespace

WitResult<WorkspacePath> WasmHostState::sandboxed(std::string_view path) const {
  auto located = roots_.locate(path, workspace_folders);
  if (!located) return tl::unexpected(located.error());
  return std::move(*located);
}

WitResult<WorkspaceEntry> WasmHostState::sandboxed_entry(std::string_view path) const {
  auto entry = roots_.locate_entry(path, workspace_folders);
  if (!entry) return tl::unexpected(entry.error());
  return std::move(*entry);
}

// A file larger than what the extension's memory can still grow by could never reach it: read
// whole, it would fail the guest's allocation and trap the instance for good, after the editor
// had held it twice.
WitResult<platform::UniqueFd> WasmHostState::open_for_reading(const WorkspacePath& path) const {
  auto opened = open_regular(path, O_RDONLY);
  if (!opened) return tl::unexpected(opened.error());
  if (opened->second.size > settings_.memory_bytes)
    return tl::unexpected(fmt::format("the file is larger than the {} MiB this extension's memory may take",
                                      settings_.memory_bytes >> 20));
  if (opened->second.size > whole_file_limit())
    return tl::unexpected(fmt::format("the file is larger than the {} MiB this extension's memory can still take",
                                      whole_file_limit() >> 20));
  return std::move(opened->first);
}

// What the guest's memories can still grow by, less a margin for the crossing: the guest's
// allocator rounds the one allocation that takes the content up to its pages and keeps its own
// records beside it.
std::size_t WasmHostState::whole_file_limit() const {
  constexpr std::uint64_t kCrossingMargin = std::uint64_t{1} << 20;
  std::uint64_t room = settings_.memory_bytes - std::min(settings_.memory_bytes, guest_memory_bytes);
  room -= std::min(room, kCrossingMargin);
  return static_cast<std::size_t>(std::min<std::uint64_t>(kMaxFileBytes, room));
}

WitResult<std::string> WasmHostState::read_text(const WorkspacePath& path) const {
  std::string error;
  if (auto file = open_for_reading(path); !file) {
    error = file.error();
  } else if (auto text = platform::read_utf8_fd(file->get(), whole_file_limit()); !text) {
    error = text.error();
  } else {
    return std::move(*text);
  }
  log::warn(log::kExtensionWasm, "[wasm-host] read_file failed for {}: {}", path.path, error);
  return tl::unexpected(error);
}

WitResult<void> WasmHostState::write_bytes(const WorkspacePath& path, std::string_view data) {
  return write_file_through(path, false, 0666, [data](int fd) -> WitResult<void> {
    if (auto written = platform::write_all(fd, data); !written) return tl::unexpected(written.error());
    return {};
  });
}

WitResult<void> WasmHostState::remove_tree(const WorkspaceEntry& entry) {
  if (int error = entry.parent.remove_tree(entry.name)) return os_failure(error);
  return {};
}

WitResult<void> WasmHostState::move_path(std::string_view source, std::string_view target, bool overwrite) const {
  auto from = sandboxed_entry(source);
  if (!from) return tl::unexpected(from.error());
  auto to = sandboxed_entry(target);
  if (!to) return tl::unexpected(to.error());
  // Onto the same file, whatever names or links lead there, a move would at best do nothing
  // and at worst replace the file with a link to itself.
  if (overwrite) {
    auto from_path = sandboxed(source);
    auto to_path = sandboxed(target);
    auto a = from_path ? status_of(*from_path) : std::nullopt;
    auto b = to_path ? status_of(*to_path) : std::nullopt;
    if (a && b && a->same_file(*b)) return {};
  }
  // Without leave to overwrite, an existing target stays and the move fails.
  if (int error = from->parent.rename(from->name, to->parent, to->name, overwrite)) return os_failure(error);
  return {};
}

WitResult<std::string> WasmHostState::read_file(std::string path) {
  auto located = sandboxed(path);
  if (!located) return tl::unexpected(located.error());
  return read_text(*located);
}

WitResult<std::vector<std::uint8_t>> WasmHostState::read_file_bytes(std::string path) {
  auto located = sandboxed(path);
  if (!located) return tl::unexpected(located.error());
  auto file = open_for_reading(*located);
  if (!file) return tl::unexpected(file.error());
  auto bytes = platform::read_fd_bytes(file->get(), whole_file_limit());
  if (!bytes) return tl::unexpected(bytes.error());
  return std::move(*bytes);
}

WitResult<void> WasmHostState::write_file(std::string path, std::string content) {
  auto located = sandboxed(path);
  if (!located) return tl::unexpected(located.error());
  return write_bytes(*located, content);
}

WitResult<void> WasmHostState::write_file_bytes(std::string path, std::vector<std::uint8_t> data) {
  auto located = sandboxed(path);
  if (!located) return tl::unexpected(located.error());
  return write_bytes(*located, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

WitResult<void> WasmHostState::delete_file(std::string path, bool recursive) {
  auto entry = sandboxed_entry(path);
  if (!entry) return tl::unexpected(entry.error());
  auto located = sandboxed(path);
  auto leads_to = located ? status_of(*located) : std::nullopt;
  // What is not a folder (a dangling link too) is removed as a file.
  if (!leads_to || !leads_to->is_folder()) {
    if (int error = entry->parent.remove_file(entry->name)) return os_failure(error);
    return {};
  }
  // A folder, or a link to one: the tree goes only when asked for, and never through a link.
  if (recursive) return remove_tree(*entry);
  if (int error = entry->parent.remove_folder(entry->name)) return os_failure(error);
  return {};
}

WitResult<void> WasmHostState::rename_file(std::string source, std::string target, bool overwrite) {
  return move_path(source, target, overwrite);
}

WitResult<void> WasmHostState::copy_file(std::string source, std::string target, bool overwrite) {
  auto from = sandboxed(source);
  if (!from) return tl::unexpected(from.error());
  auto to = sandboxed(target);
  if (!to) return tl::unexpected(to.error());
  // Only files are copied; reading a folder or a pipe would fail or never end.
  auto in = open_regular(*from, O_RDONLY);
  if (!in) return tl::unexpected(in.error());
  const platform::FileStatus& st = in->second;
  int source_fd = in->first.get();
  // Without leave to overwrite, the target must be a new file. A copy onto the source itself
  // leaves it as it is, where emptying the target first would lose it.
  return write_file_through(
      *to, !overwrite, st.mode & 07777,
      [source_fd](int out) -> WitResult<void> {
        std::array<std::uint8_t, 64 * 1024> buffer;
        for (;;) {
          auto n = platform::read_some(source_fd, buffer);
          if (!n) return tl::unexpected(os_error_text(n.error()));
          if (*n == 0) return {};
          auto written = platform::write_all(out, std::string_view(reinterpret_cast<const char*>(buffer.data()), *n));
          if (!written) return tl::unexpected(written.error());
        }
      },
      &st);
}

WitResult<void> WasmHostState::create_directory(std::string path) {
  auto located = sandboxed(path);
  if (!located) return tl::unexpected(located.error());
  if (!located->root) {
    // The workspace folder itself is missing: nothing in it can exist yet, and the folder's
    // own name is trusted as the folder.
    if (int error = platform::make_folders(located->physical)) return os_failure(error);
    return {};
  }
  if (located->relative.empty()) {
    if (!located->root_is_directory) return os_failure(EEXIST);
    return {};
  }
  // Each missing folder is made in the one before it, each reached beneath the workspace folder.
  auto current = located->root->open_beneath("", O_PATH | O_DIRECTORY);
  if (!current) return beneath_failed(current.error());
  std::string prefix;
  std::size_t begin = 0;
  const std::string& relative = located->relative;
  while (begin <= relative.size()) {
    std::size_t end = std::min(relative.find('/', begin), relative.size());
    std::string name = relative.substr(begin, end - begin);
    begin = end + 1;
    prefix += (prefix.empty() ? "" : "/") + name;
    auto next = located->root->open_beneath(prefix, O_PATH | O_DIRECTORY);
    if (!next && next.error() == ENOENT) {
      int made = platform::Folder(std::move(*current)).make_folder(name);
      if (made && made != EEXIST) return os_failure(made);
      next = located->root->open_beneath(prefix, O_PATH | O_DIRECTORY);
    }
    if (!next) return beneath_failed(next.error());
    current = std::move(next);
  }
  return {};
}

WitResult<FileInfo> WasmHostState::stat_file(std::string path) {
  auto located = sandboxed(path);
  if (!located) return tl::unexpected(located.error());
  // Links are followed, so the link code never comes out here.
  auto opened = located->open(O_PATH);
  if (!opened) return beneath_failed(opened.error());
  auto status = platform::status_of(opened->get());
  if (!status) return os_failure(status.error());
  FileInfo info;
  info.file_type = status->is_folder() ? kTypeDirectory : kTypeFile;
  info.size = status->size;
  // File systems that keep no birth time leave it out: it is 0 then.
  if (status->born) info.ctime = unix_ms(*status->born);
  info.mtime = unix_ms(status->modified);
  return info;
}

WitResult<std::vector<std::string>> WasmHostState::list_dir(std::string path) {
  auto located = sandboxed(path);
  if (!located) return tl::unexpected(located.error());
  auto opened = located->open(O_RDONLY | O_DIRECTORY | platform::kOpenWithoutBlocking);
  if (!opened) return beneath_failed(opened.error());
  std::vector<std::string> names;
  for (auto& [name, kind] : entries_of(platform::Folder(std::move(*opened)))) names.push_back(utf8::decode_lossy(name));
  return names;
}

WitResult<std::vector<std::pair<std::string, std::uint32_t>>> WasmHostState::list_dir_with_types(std::string path) {
  auto located = sandboxed(path);
  if (!located) return tl::unexpected(located.error());
  auto opened = located->open(O_RDONLY | O_DIRECTORY | platform::kOpenWithoutBlocking);
  if (!opened) return beneath_failed(opened.error());
  std::vector<std::pair<std::string, std::uint32_t>> entries;
  for (const auto& [name, kind] : entries_of(platform::Folder(std::move(*opened)))) {
    std::uint32_t type = kTypeFile;
    if (kind == platform::EntryKind::Directory) {
      type = kTypeDirectory;
    } else if (kind == platform::EntryKind::Symlink) {
      // A link counts as the folder it leads to only when that lies in the workspace.
      auto target = sandboxed(located->path + "/" + name);
      auto leads_to = target ? status_of(*target) : std::nullopt;
      type = leads_to && leads_to->is_folder() ? kTypeDirectory : kTypeSymlink;
    }
    entries.emplace_back(utf8::decode_lossy(name), type);
  }
  return entries;
}

}  // namespace orbin::wasm
