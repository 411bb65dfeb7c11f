#include "commands/fs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "core/answer.hpp"
#include "core/json_writer.hpp"
#include "core/messages.hpp"
#include "core/os_error.hpp"
#include "platform/file_io.hpp"
#include "platform/folder.hpp"
#include "text/path_check.hpp"
#include "text/path_syntax.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace orbin {

namespace {

// One entry of a folder listing.
struct DirEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  bool is_file = false;
  bool is_symlink = false;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
};

// A listing goes straight to JSON text: a folder of 50,000 files is 7 MB of answer, and a
// document of its objects took longer to build and free than the folder took to read.
JsonText listing_json(const std::vector<DirEntry>& entries) {
  JsonText answer{"["};
  std::string& out = answer.text;
  out.reserve(entries.size() * 160);
  auto flag = [](bool value) { return value ? "true" : "false"; };
  for (const DirEntry& e : entries) {
    out += out.size() == 1 ? "{\"name\":" : ",{\"name\":";
    append_json_string(out, e.name);
    out += ",\"path\":";
    append_json_string(out, e.path);
    fmt::format_to(std::back_inserter(out),
                   ",\"is_dir\":{},\"is_file\":{},\"is_symlink\":{},\"size\":{},\"modified\":{}}}", flag(e.is_dir),
                   flag(e.is_file), flag(e.is_symlink), e.size, e.modified);
  }
  out += ']';
  return answer;
}

// Text answers can take several times their size as JSON; bytes about four times.
constexpr std::size_t kTextReadLimit = std::size_t{1} << 30;
constexpr std::size_t kBytesReadLimit = std::size_t{256} << 20;

// Times before 1970 are answered as 0.
std::uint64_t unix_seconds(std::int64_t seconds) { return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds); }

// Folders report no size of their own, as the front end expects.
std::uint64_t entry_size(mode_t mode, std::uint64_t size) { return S_ISDIR(mode) ? 0 : size; }

// Written straight to its JSON text: through a JSON document a large file's text was copied
// twice more before it was answered.
Result<JsonText> read_file(const std::string& path) {
  if (auto ok = validate_path(path); !ok) return fail(ok.error());
  auto text = platform::read_utf8_file(path, kTextReadLimit);
  if (!text) return fail(messages::failed_to_read_file(path, text.error()));
  JsonText answer;
  append_json_string(answer.text, *text);
  return answer;
}

Result<Bytes> read_file_bytes(const std::string& path) {
  if (auto ok = validate_path(path); !ok) return fail(ok.error());
  auto bytes = platform::read_file_bytes(path, kBytesReadLimit);
  if (!bytes) return fail(messages::failed_to_read_file(path, bytes.error()));
  return bytes;
}

Result<Unit> write_file(const std::string& path, std::string_view content) {
  if (auto ok = validate_path(path); !ok) return fail(ok.error());
  std::string_view parent = paths::native_syntax().parent(path);
  if (!parent.empty()) {
    if (int error = platform::make_folders(std::string(parent)))
      return fail(fmt::format("Failed to create parent dirs for '{}': {}", path, os_error_text(error)));
  }
  if (auto written = platform::write_file_replacing(path, content); !written)
    return fail(fmt::format("Failed to write file '{}': {}", path, written.error()));
  return Unit{};
}

DirEntry make_entry(const std::string& folder, std::string name, mode_t mode, std::uint64_t size, std::int64_t mtime) {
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

Result<JsonText> read_dir(const std::string& path) {
  if (auto ok = validate_path(path); !ok) return fail(ok.error());
  auto folder = platform::Folder::open(path);
  if (!folder) return fail(messages::failed_to_read_dir(path, os_error_text(folder.error())));
  std::vector<DirEntry> entries;
  int failed = 0;  // the first entry that could not be read ends the listing
  int listed = folder->list([&](std::string_view raw, platform::EntryKind kind) {
    if (failed) return;
    auto st = folder->status(raw, false);
    if (st) {
      entries.push_back(make_entry(path, utf8::decode_lossy(raw), st->mode, st->size, st->modified.tv_sec));
    } else if (st.error() == EACCES) {
      // A folder that can be listed but not searched: the listing's own kind, no size or time.
      entries.push_back(make_entry(path, utf8::decode_lossy(raw), mode_from_kind(kind), 0, 0));
    } else if (st.error() != ENOENT) {  // an entry removed since it was listed is simply gone
      failed = st.error();
    }
  });
  if (int error = failed ? failed : listed) return fail(messages::failed_to_read_entry(os_error_text(error)));
  sort_listing(entries);
  return listing_json(entries);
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

Error stat_failed(const std::string& path, int error) {
  return fail(fmt::format("Failed to stat '{}': {}", path, os_error_text(error)));
}

Result<FileStat> stat_path(const std::string& path) {
  if (auto ok = validate_path(path); !ok) return fail(ok.error());
  auto st = platform::Folder::current().status(path, false);
  if (!st) return stat_failed(path, st.error());
  // File systems that keep no birth time leave it out: created is 0 then.
  return make_stat(st->mode, st->size, st->modified.tv_sec, st->born ? st->born->tv_sec : 0);
}

Result<Unit> make_dir(const std::string& path, bool recursive) {
  if (auto ok = validate_path(path); !ok) return fail(ok.error());
  int error = recursive ? platform::make_folders(path) : platform::Folder::current().make_folder(path);
  if (error) return fail(fmt::format("Failed to create dir '{}': {}", path, os_error_text(error)));
  return Unit{};
}

Result<Unit> remove_path(const std::string& path, bool recursive) {
  if (auto ok = validate_path(path); !ok) return fail(ok.error());
  const platform::Folder& here = platform::Folder::current();
  auto st = here.status(path, true);
  if (!st) return stat_failed(path, st.error());
  auto removed = [&](int error) -> Result<Unit> {
    if (error) return fail(fmt::format("Failed to remove '{}': {}", path, os_error_text(error)));
    return Unit{};
  };
  if (!st->is_folder()) return removed(here.remove_file(path));
  // A link to a folder goes as a link; its target and what is in it stay.
  if (recursive) return removed(here.remove_tree(path));
  auto own = here.status(path, false);
  if (own && own->kind() == platform::EntryKind::Symlink) return removed(here.remove_file(path));
  return removed(here.remove_folder(path));
}

Result<Unit> rename_path(const std::string& old_path, const std::string& new_path) {
  if (auto ok = validate_path(old_path); !ok) return fail(ok.error());
  if (auto ok = validate_path(new_path); !ok) return fail(ok.error());
  const platform::Folder& here = platform::Folder::current();
  if (int error = here.rename(old_path, here, new_path, true))
    return fail(fmt::format("Failed to rename '{}' -> '{}': {}", old_path, new_path, os_error_text(error)));
  return Unit{};
}

Result<bool> path_exists(const std::string& path) {
  if (auto ok = validate_path(path); !ok) return fail(ok.error());
  return platform::Folder::current().status(path, true).has_value();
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
