// Files and folders: every path passes the sandbox first, and every failure of the system
// reaches the extension as its error text.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "core/log.hpp"
#include "core/os_error.hpp"
#include "text/utf8.hpp"
#include "platform/file_io.hpp"
#include "platform/file_tree.hpp"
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

std::uint64_t unix_ms(std::int64_t seconds, std::uint32_t nanoseconds) {
  if (seconds < 0) return 0;
  return static_cast<std::uint64_t>(seconds) * 1000 + nanoseconds / 1'000'000;
}

// Lists a folder's entry names in the system's order, without "." and "..".
WitResult<std::vector<std::string>> entry_names(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return os_failure();
  std::vector<std::string> names;
  while (const dirent* ent = ::readdir(dir.get())) {
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

}  // namespace

WitResult<std::string> WasmHostState::sandboxed(std::string_view path) const {
  auto resolved = resolve_workspace_path(path, workspace_folders);
  if (!resolved) return tl::unexpected(resolved.error());
  return *resolved;
}

WitResult<std::string> WasmHostState::read_text(const std::string& path) const {
  auto text = platform::read_file_text(path, kMaxFileBytes);
  std::string error;
  if (!text) {
    error = text.error();
  } else if (!utf8::is_valid(*text)) {
    error = std::string(utf8::kStreamNotUtf8);
  } else {
    return std::move(*text);
  }
  log::warn(log::kExtensionWasm, "[wasm-host] read_file failed for {}: {}", path, error);
  return tl::unexpected(error);
}

WitResult<void> WasmHostState::write_bytes(const std::string& path, std::string_view data) {
  auto file = platform::open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!file) return tl::unexpected(file.error());
  if (auto written = platform::write_all(file->get(), data); !written) return tl::unexpected(written.error());
  return {};
}

WitResult<void> WasmHostState::remove_tree(const std::string& path) {
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) return os_failure();
  if (S_ISLNK(own.st_mode)) {
    // A link goes as a link: its target and what is in it stay.
    if (::unlink(path.c_str()) != 0) return os_failure();
    return {};
  }
  if (!S_ISDIR(own.st_mode)) return tl::unexpected(os_error_text(ENOTDIR));
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_failure();
  if (int error = platform::remove_contents(fd)) return tl::unexpected(os_error_text(error));
  if (::rmdir(path.c_str()) != 0) return os_failure();
  return {};
}

WitResult<void> WasmHostState::move_path(const std::string& source, const std::string& target, bool overwrite) {
  // Without leave to overwrite, an existing target stays and the move fails.
  unsigned flags = overwrite ? 0 : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), flags) != 0) return os_failure();
  return {};
}

WitResult<std::string> WasmHostState::read_file(std::string path) {
  auto resolved = sandboxed(path);
  if (!resolved) return resolved;
  return read_text(*resolved);
}

WitResult<std::vector<std::uint8_t>> WasmHostState::read_file_bytes(std::string path) {
  auto resolved = sandboxed(path);
  if (!resolved) return tl::unexpected(resolved.error());
  auto bytes = platform::read_file_bytes(*resolved, kMaxFileBytes);
  if (!bytes) return tl::unexpected(bytes.error());
  return std::move(*bytes);
}

WitResult<void> WasmHostState::write_file(std::string path, std::string content) {
  auto resolved = sandboxed(path);
  if (!resolved) return tl::unexpected(resolved.error());
  return write_bytes(*resolved, content);
}

WitResult<void> WasmHostState::write_file_bytes(std::string path, std::vector<std::uint8_t> data) {
  auto resolved = sandboxed(path);
  if (!resolved) return tl::unexpected(resolved.error());
  return write_bytes(*resolved, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

WitResult<void> WasmHostState::delete_file(std::string path, bool recursive) {
  auto resolved = sandboxed(path);
  if (!resolved) return tl::unexpected(resolved.error());
  const char* target = resolved->c_str();
  // What is not a folder (a dangling link too) is removed as a file.
  struct stat st {};
  if (::stat(target, &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (::unlink(target) != 0) return os_failure();
    return {};
  }
  // A folder, or a link to one: the tree goes only when asked for, and never through a link.
  if (recursive) return remove_tree(*resolved);
  if (::rmdir(target) != 0) return os_failure();
  return {};
}

WitResult<void> WasmHostState::rename_file(std::string source, std::string target, bool overwrite) {
  auto from = sandboxed(source);
  if (!from) return tl::unexpected(from.error());
  auto to = sandboxed(target);
  if (!to) return tl::unexpected(to.error());
  return move_path(*from, *to, overwrite);
}

WitResult<void> WasmHostState::copy_file(std::string source, std::string target, bool overwrite) {
  auto from = sandboxed(source);
  if (!from) return tl::unexpected(from.error());
  auto to = sandboxed(target);
  if (!to) return tl::unexpected(to.error());
  auto in = platform::open_file(*from, O_RDONLY);
  if (!in) return tl::unexpected(in.error());
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return os_failure();
  // Only files are copied; reading a folder or a pipe would fail or never end.
  if (!S_ISREG(st.st_mode)) return tl::unexpected(os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  // Without leave to overwrite, the target must be a new file.
  int mode = O_WRONLY | O_CREAT | (overwrite ? O_TRUNC : O_EXCL);
  auto out = platform::open_file(*to, mode, st.st_mode & 07777);
  if (!out) return tl::unexpected(out.error());
  std::array<std::uint8_t, 64 * 1024> buffer;
  for (;;) {
    auto n = platform::read_some(in->get(), buffer);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) break;
    auto written = platform::write_all(out->get(), std::string_view(reinterpret_cast<const char*>(buffer.data()), *n));
    if (!written) return tl::unexpected(written.error());
  }
  return {};
}

WitResult<void> WasmHostState::create_directory(std::string path) {
  auto resolved = sandboxed(path);
  if (!resolved) return tl::unexpected(resolved.error());
  std::error_code ec;
  std::filesystem::create_directories(*resolved, ec);
  if (ec) return tl::unexpected(os_error_text(ec));
  return {};
}

WitResult<FileInfo> WasmHostState::stat_file(std::string path) {
  auto resolved = sandboxed(path);
  if (!resolved) return tl::unexpected(resolved.error());
  // Links are followed, so the link code never comes out here.
  struct statx stx {};
  if (::statx(AT_FDCWD, resolved->c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) return os_failure();
  FileInfo info;
  info.file_type = S_ISDIR(stx.stx_mode) ? kTypeDirectory : kTypeFile;
  info.size = stx.stx_size;
  // File systems that keep no birth time leave it out of the mask: it is 0 then.
  if (stx.stx_mask & STATX_BTIME) info.ctime = unix_ms(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
  info.mtime = unix_ms(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
  return info;
}

WitResult<std::vector<std::string>> WasmHostState::list_dir(std::string path) {
  auto resolved = sandboxed(path);
  if (!resolved) return tl::unexpected(resolved.error());
  auto names = entry_names(*resolved);
  if (!names) return names;
  for (auto& name : *names) name = utf8::decode_lossy(name);
  return names;
}

WitResult<std::vector<std::pair<std::string, std::uint32_t>>> WasmHostState::list_dir_with_types(std::string path) {
  auto resolved = sandboxed(path);
  if (!resolved) return tl::unexpected(resolved.error());
  auto names = entry_names(*resolved);
  if (!names) return tl::unexpected(names.error());
  std::vector<std::pair<std::string, std::uint32_t>> entries;
  entries.reserve(names->size());
  for (const auto& name : *names) {
    std::string entry = *resolved + "/" + name;
    struct stat st {};
    std::uint32_t type = kTypeFile;
    if (::stat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      type = kTypeDirectory;
    } else if (::lstat(entry.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      type = kTypeSymlink;
    }
    entries.emplace_back(utf8::decode_lossy(name), type);
  }
  return entries;
}

}  // namespace orbin::wasm
