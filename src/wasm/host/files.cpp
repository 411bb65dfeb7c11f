// Files and folders: every path passes the sandbox first and is then opened beneath its
// workspace folder's descriptor; every failure of the system reaches the extension as its
// error text.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/log.hpp"
#include "core/os_error.hpp"
#include "platform/file_io.hpp"
#include "platform/file_tree.hpp"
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

tl::unexpected<std::string> os_failure() { return tl::unexpected(last_os_error()); }
tl::unexpected<std::string> beneath_failed(int error) { return tl::unexpected(beneath_failure(error)); }

std::uint64_t unix_ms(std::int64_t seconds, std::uint32_t nanoseconds) {
  if (seconds < 0) return 0;
  return static_cast<std::uint64_t>(seconds) * 1000 + nanoseconds / 1'000'000;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What the path leads to, links followed, or none when it cannot be reached.
std::optional<struct stat> status_of(const WorkspacePath& path) {
  auto opened = path.open(O_PATH);
  struct stat st {};
  if (!opened || ::fstat(opened->get(), &st) != 0) return std::nullopt;
  return st;
}

// A regular file opened with `flags` (without blocking) and its status.
WitResult<std::pair<platform::UniqueFd, struct stat>> open_regular(const WorkspacePath& path, int flags,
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

WitResult<platform::UniqueFd> open_for_reading(const WorkspacePath& path) {
  auto opened = open_regular(path, O_RDONLY);
  if (!opened) return tl::unexpected(opened.error());
  return std::move(opened->first);
}

// An open folder's entries in the system's order, without "." and ".."; a listing cut short by
// a read error keeps what was read.
std::vector<std::pair<std::string, platform::EntryKind>> entries_of(const platform::Folder& folder) {
  std::vector<std::pair<std::string, platform::EntryKind>> entries;
  (void)folder.list([&](std::string_view name, platform::EntryKind kind) { entries.emplace_back(name, kind); });
  return entries;
}

std::atomic<unsigned> replacement_counter{0};

using Fill = std::function<WitResult<void>(int fd)>;

// Writes the file anew beside the old one and renames it over it: the old file's other links
// (a hard link planted in the workspace may lead to a file outside) keep their content.
WitResult<void> replace_file(const WorkspacePath& path, const struct stat& old, const Fill& fill) {
  std::size_t slash = path.relative.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : path.relative.substr(0, slash);
  std::string name = slash == std::string::npos ? path.relative : path.relative.substr(slash + 1);
  auto parent = open_beneath(path.root_fd(), folder, O_PATH | O_DIRECTORY);
  if (!parent) return beneath_failed(parent.error());
  std::string temp;
  platform::UniqueFd out;
  for (int attempt = 0; attempt < 16 && !out; ++attempt) {
    temp = fmt::format(".{}.{}-{}.tmp", name, ::getpid(), replacement_counter.fetch_add(1));
    out = platform::UniqueFd(
        ::openat(parent->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out && errno != EEXIST) return os_failure();
  }
  if (!out) return os_failure();
  auto written = fill(out.get());
  if (written && ::fchmod(out.get(), old.st_mode & 07777) != 0) written = os_failure();
  struct stat now {};
  // The name must still lead to the file that was checked, or the write would land elsewhere.
  if (written && (::fstatat(parent->get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, old)))
    written = tl::unexpected(std::string("the file was replaced while it was written"));
  if (written && ::close(out.release()) != 0) written = os_failure();
  if (written && ::renameat(parent->get(), temp.c_str(), parent->get(), name.c_str()) != 0) written = os_failure();
  if (!written) ::unlinkat(parent->get(), temp.c_str(), 0);
  return written;
}

// Writes a regular file through `fill`: created with `mode` when missing (only then, with
// `exclusive`), else emptied first. A file that is `unchanged_if` (the source of a copy onto
// itself) is left as it is.
WitResult<void> write_file_through(const WorkspacePath& path, bool exclusive, mode_t mode, const Fill& fill,
                                   const struct stat* unchanged_if = nullptr) {
  auto opened = open_regular(path, O_WRONLY | O_CREAT | (exclusive ? O_EXCL : 0), mode);
  if (!opened) return tl::unexpected(opened.error());
  auto& [file, st] = *opened;
  if (unchanged_if && same_file(st, *unchanged_if)) return {};
  if (st.st_nlink > 1 && !path.relative.empty()) return replace_file(path, st, fill);
  if (::ftruncate(file.get(), 0) != 0) return os_failure();
  if (auto written = fill(file.get()); !written) return written;
  // A failed close can mean written data was lost.
  if (::close(file.release()) != 0) return os_failure();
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

WitResult<std::string> WasmHostState::read_text(const WorkspacePath& path) const {
  std::string error;
  if (auto file = open_for_reading(path); !file) {
    error = file.error();
  } else if (auto text = platform::read_fd_text(file->get(), kMaxFileBytes); !text) {
    error = text.error();
  } else if (!utf8::is_valid(*text)) {
    error = std::string(utf8::kStreamNotUtf8);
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
  struct stat own {};
  if (::fstatat(entry.parent.get(), entry.name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return os_failure();
  if (S_ISLNK(own.st_mode)) {
    // A link goes as a link: its target and what is in it stay.
    if (::unlinkat(entry.parent.get(), entry.name.c_str(), 0) != 0) return os_failure();
    return {};
  }
  if (!S_ISDIR(own.st_mode)) return tl::unexpected(os_error_text(ENOTDIR));
  int fd = ::openat(entry.parent.get(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_failure();
  if (int error = platform::remove_contents(fd)) return tl::unexpected(os_error_text(error));
  if (::unlinkat(entry.parent.get(), entry.name.c_str(), AT_REMOVEDIR) != 0) return os_failure();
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
    if (a && b && same_file(*a, *b)) return {};
  }
  // Without leave to overwrite, an existing target stays and the move fails.
  unsigned flags = overwrite ? 0 : RENAME_NOREPLACE;
  if (::renameat2(from->parent.get(), from->name.c_str(), to->parent.get(), to->name.c_str(), flags) != 0)
    return os_failure();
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
  auto bytes = platform::read_fd_bytes(file->get(), kMaxFileBytes);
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
  if (!leads_to || !S_ISDIR(leads_to->st_mode)) {
    if (::unlinkat(entry->parent.get(), entry->name.c_str(), 0) != 0) return os_failure();
    return {};
  }
  // A folder, or a link to one: the tree goes only when asked for, and never through a link.
  if (recursive) return remove_tree(*entry);
  if (::unlinkat(entry->parent.get(), entry->name.c_str(), AT_REMOVEDIR) != 0) return os_failure();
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
  const struct stat& st = in->second;
  int source_fd = in->first.get();
  // Without leave to overwrite, the target must be a new file. A copy onto the source itself
  // leaves it as it is, where emptying the target first would lose it.
  return write_file_through(
      *to, !overwrite, st.st_mode & 07777,
      [source_fd](int out) -> WitResult<void> {
        std::array<std::uint8_t, 64 * 1024> buffer;
        for (;;) {
          auto n = platform::read_some(source_fd, buffer);
          if (!n) return tl::unexpected(n.error());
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
    std::error_code ec;
    std::filesystem::create_directories(located->physical, ec);
    if (ec) return tl::unexpected(os_error_text(ec));
    return {};
  }
  if (located->relative.empty()) {
    if (!located->root_is_directory) return tl::unexpected(os_error_text(EEXIST));
    return {};
  }
  // Each missing folder is made in the one before it, each reached beneath the workspace folder.
  auto current = open_beneath(located->root_fd(), "", O_PATH | O_DIRECTORY);
  if (!current) return beneath_failed(current.error());
  std::string prefix;
  std::size_t begin = 0;
  const std::string& relative = located->relative;
  while (begin <= relative.size()) {
    std::size_t end = std::min(relative.find('/', begin), relative.size());
    std::string name = relative.substr(begin, end - begin);
    begin = end + 1;
    prefix += (prefix.empty() ? "" : "/") + name;
    auto next = open_beneath(located->root_fd(), prefix, O_PATH | O_DIRECTORY);
    if (!next && next.error() == ENOENT) {
      if (::mkdirat(current->get(), name.c_str(), 0777) != 0 && errno != EEXIST) return os_failure();
      next = open_beneath(located->root_fd(), prefix, O_PATH | O_DIRECTORY);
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
  struct statx stx {};
  if (::statx(opened->get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) return os_failure();
  FileInfo info;
  info.file_type = S_ISDIR(stx.stx_mode) ? kTypeDirectory : kTypeFile;
  info.size = stx.stx_size;
  // File systems that keep no birth time leave it out of the mask: it is 0 then.
  if (stx.stx_mask & STATX_BTIME) info.ctime = unix_ms(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
  info.mtime = unix_ms(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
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
      type = leads_to && S_ISDIR(leads_to->st_mode) ? kTypeDirectory : kTypeSymlink;
    }
    entries.emplace_back(utf8::decode_lossy(name), type);
  }
  return entries;
}

}  // namespace orbin::wasm
