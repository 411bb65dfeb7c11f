#include "commands/fs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <new>
#include <vector>

#include "core/os_error.hpp"
#include "platform/file_io.hpp"
#include "platform/file_tree.hpp"
#include "platform/folder.hpp"
#include "text/path_check.hpp"
#include "text/path_syntax.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace orbin {

void to_json(Json& j, const DirEntry& e) {
  j = Json::object();
  j["name"] = e.name;
  j["path"] = e.path;
  j["is_dir"] = e.is_dir;
  j["is_file"] = e.is_file;
  j["is_symlink"] = e.is_symlink;
  j["size"] = e.size;
  j["modified"] = e.modified;
}

void to_json(Json& j, const FileStat& s) {
  j = Json::object();
  j["size"] = s.size;
  j["is_dir"] = s.is_dir;
  j["is_file"] = s.is_file;
  j["is_symlink"] = s.is_symlink;
  j["modified"] = s.modified;
  j["created"] = s.created;
  j["readonly"] = s.readonly;
}

namespace {

// Text answers can take several times their size as JSON; bytes about four times.
constexpr std::size_t kTextReadLimit = std::size_t{1} << 30;
constexpr std::size_t kBytesReadLimit = std::size_t{256} << 20;

// Times before 1970 are answered as 0.
std::uint64_t unix_seconds(std::int64_t seconds) { return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds); }

// Folders report no size of their own, as the front end expects.
std::uint64_t entry_size(mode_t mode, off_t size) {
  return S_ISDIR(mode) ? 0 : static_cast<std::uint64_t>(std::max<off_t>(size, 0));
}

Result<std::string> read_file(const std::string& path) {
  if (auto ok = validate_path(path); !ok) return fail(ok.error());
  auto text = platform::read_file_text(path, kTextReadLimit);
  if (!text) return fail(fmt::format("Failed to read file '{}': {}", path, text.error()));
  if (!utf8::is_valid(*text)) return fail(fmt::format("Failed to read file '{}': {}", path, utf8::kStreamNotUtf8));
  return text;
}

Result<Bytes> read_file_bytes(const std::string& path) {
  if (auto ok = validate_path(path); !ok) return fail(ok.error());
  auto bytes = platform::read_file_bytes(path, kBytesReadLimit);
  if (!bytes) return fail(fmt::format("Failed to read file '{}': {}", path, bytes.error()));
  return bytes;
}

Result<Unit> write_file(const std::string& path, std::string_view content) {
  if (auto ok = validate_path(path); !ok) return fail(ok.error());
  std::string_view parent = paths::native_syntax().parent(path);
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(parent), ec);
    if (ec) return fail(fmt::format("Failed to create parent dirs for '{}': {}", path, os_error_text(ec)));
  }
  if (auto written = platform::write_file_replacing(path, content); !written)
    return fail(fmt::format("Failed to write file '{}': {}", path, written.error()));
  return Unit{};
}

DirEntry make_entry(const std::string& folder, std::string name, mode_t mode, off_t size, std::int64_t mtime) {
  DirEntry e;
  e.name = std::move(name);
  e.path = folder;
  paths::native_syntax().push(e.path, e.name);
  e.is_symlink = S_ISLNK(mode);
  e.is_dir = S_ISDIR(mode);
  e.is_file = !e.is_dir && !e.is_symlink;
  e.size = entry_size(mode, size);
  e.modified = unix_seconds(mtime);
  return e;
}

mode_t mode_from_kind(platform::EntryKind kind) {
  switch (kind) {
    case platform::EntryKind::Directory:
      return S_IFDIR;
    case platform::EntryKind::Symlink:
      return S_IFLNK;
    default:
      return S_IFREG;
  }
}

void sort_listing(std::vector<DirEntry>& entries) {
  if (entries.size() < 2) return;
  struct Keyed {
    std::string key;
    DirEntry entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) keyed.push_back({unicode::to_lower(e.name), std::move(e)});
  // std::string compares bytes as unsigned, which is code point order for UTF-8.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
    return a.key < b.key;
  });
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = std::move(keyed[i].entry);
}

Result<std::vector<DirEntry>> read_dir(const std::string& path) {
  if (auto ok = validate_path(path); !ok) return fail(ok.error());
  auto folder = platform::Folder::open(path);
  if (!folder) return fail(fmt::format("Failed to read dir '{}': {}", path, os_error_text(folder.error())));
  std::vector<DirEntry> entries;
  int failed = 0;  // the first entry that could not be read ends the listing
  int listed = folder->list([&](std::string_view raw, platform::EntryKind kind) {
    if (failed) return;
    struct stat st {};
    if (::fstatat(folder->fd(), std::string(raw).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entries.push_back(make_entry(path, utf8::decode_lossy(raw), st.st_mode, st.st_size, st.st_mtim.tv_sec));
    } else if (errno == EACCES) {
      // A folder that can be listed but not searched: the listing's own kind, no size or time.
      entries.push_back(make_entry(path, utf8::decode_lossy(raw), mode_from_kind(kind), 0, 0));
    } else if (errno != ENOENT) {  // an entry removed since it was listed is simply gone
      failed = errno;
    }
  });
  if (int error = failed ? failed : listed) return fail(fmt::format("Failed to read entry: {}", os_error_text(error)));
  sort_listing(entries);
  return entries;
}

FileStat make_stat(mode_t mode, std::uint64_t size, std::int64_t mtime, std::int64_t btime) {
  FileStat s;
  s.is_symlink = S_ISLNK(mode);
  s.is_dir = S_ISDIR(mode);
  s.is_file = !s.is_dir && !s.is_symlink;
  s.size = S_ISDIR(mode) ? 0 : size;
  s.modified = unix_seconds(mtime);
  s.created = unix_seconds(btime);
  s.readonly = (mode & 0222) == 0;
  return s;
}

Result<FileStat> stat_path(const std::string& path) {
  if (auto ok = validate_path(path); !ok) return fail(ok.error());
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &stx) == 0) {
    // File systems that keep no birth time leave the bit out of the mask: created is 0 then.
    std::int64_t btime = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime.tv_sec : 0;
    return make_stat(stx.stx_mode, stx.stx_size, stx.stx_mtime.tv_sec, btime);
  }
  if (errno != ENOSYS) return fail(fmt::format("Failed to stat '{}': {}", path, last_os_error()));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(fmt::format("Failed to stat '{}': {}", path, last_os_error()));
  return make_stat(st.st_mode, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, 0);
}

Result<Unit> make_dir(const std::string& path, bool recursive) {
  if (auto ok = validate_path(path); !ok) return fail(ok.error());
  if (recursive) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return fail(fmt::format("Failed to create dir '{}': {}", path, os_error_text(ec)));
  } else if (::mkdir(path.c_str(), 0777) != 0) {
    return fail(fmt::format("Failed to create dir '{}': {}", path, last_os_error()));
  }
  return Unit{};
}

Result<Unit> remove_path(const std::string& path, bool recursive) {
  if (auto ok = validate_path(path); !ok) return fail(ok.error());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(fmt::format("Failed to stat '{}': {}", path, last_os_error()));
  auto removal_failed = [&](int error) {
    return fail(fmt::format("Failed to remove '{}': {}", path, os_error_text(error)));
  };
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return removal_failed(errno);
    return Unit{};
  }
  struct stat own {};
  if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
    // A link to a folder goes as a link; its target and what is in it stay.
    if (::unlink(path.c_str()) != 0) return removal_failed(errno);
    return Unit{};
  }
  if (recursive) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return removal_failed(errno);
    if (int error = platform::remove_contents(fd)) return removal_failed(error);
  }
  if (::rmdir(path.c_str()) != 0) return removal_failed(errno);
  return Unit{};
}

Result<Unit> rename_path(const std::string& old_path, const std::string& new_path) {
  if (auto ok = validate_path(old_path); !ok) return fail(ok.error());
  if (auto ok = validate_path(new_path); !ok) return fail(ok.error());
  if (::rename(old_path.c_str(), new_path.c_str()) != 0)
    return fail(fmt::format("Failed to rename '{}' -> '{}': {}", old_path, new_path, last_os_error()));
  return Unit{};
}

Result<bool> path_exists(const std::string& path) {
  if (auto ok = validate_path(path); !ok) return fail(ok.error());
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

void register_fs_commands(CommandRegistry& r) {
  r.command("read_file", read_file, arg<std::string>("path"));
  r.command("read_file_bytes", read_file_bytes, arg<std::string>("path"));
  r.command(
      "write_file", [](const std::string& path, const std::string& content) { return write_file(path, content); },
      arg<std::string>("path"), arg<std::string>("content"));
  r.command(
      "write_file_bytes",
      [](const std::string& path, const Bytes& content) {
        return write_file(path, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
      },
      arg<std::string>("path"), arg<Bytes>("content"));
  r.command("read_dir", read_dir, arg<std::string>("path"));
  r.command("stat", stat_path, arg<std::string>("path"));
  r.command("mkdir", make_dir, arg<std::string>("path"), arg<bool>("recursive"));
  r.command("remove", remove_path, arg<std::string>("path"), arg<bool>("recursive"));
  r.command("rename", rename_path, arg<std::string>("oldPath"), arg<std::string>("newPath"));
  r.command("exists", path_exists, arg<std::string>("path"));
}

}  // namespace orbin
