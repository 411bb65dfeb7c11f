/*
 * Carries out file operations relative to an open directory descriptor and answers failures as
 * errno values. Paths are copied into a std::string for the system calls, which need a terminating
 * NUL that a string_view does not promise. Tree removal builds on list, open_folder and the unlink
 * calls, going down one descriptor at a time. A Replacement starts in Folder::replacement, is
 * written through its descriptor, and ends either in commit, which renames it, or in discard,
 * which removes it. Listings share one buffer per thread.
 */
#include "platform/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

namespace orbin::platform {
namespace {

// O_DIRECTORY makes the open fail on anything but a folder. Without follow, a final link fails
// too, which remove_all_in recognises by ENOTDIR or ELOOP.
int listing_flags(bool follow) { return O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW); }

EntryKind kind_of_listed(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return EntryKind::Directory;
    case DT_REG:
      return EntryKind::File;
    case DT_LNK:
      return EntryKind::Symlink;
    // Kept apart from Other, so that list knows to ask for the file's status instead.
    case DT_UNKNOWN:
      return EntryKind::Unknown;
    default:
      return EntryKind::Other;
  }
}

// getdents64 in large chunks lists hundreds of entries per call. Each thread keeps one buffer
// for its listings; a listing started from inside another's callback takes one of its own.
constexpr std::size_t kListingBuffer = 64 * 1024;
thread_local std::unique_ptr<char[]> listing_buffer;
thread_local bool listing_buffer_in_use = false;

// The system call must be the last thing done before this, as errno is read here and another call
// could change it.
int errno_of(int result) { return result == 0 ? 0 : errno; }

FileStatus from_statx(const struct statx& stx) {
  FileStatus status;
  status.mode = stx.stx_mode;
  status.size = stx.stx_size;
  status.links = stx.stx_nlink;
  status.owner = stx.stx_uid;
  status.group = stx.stx_gid;
  // Joined into one dev_t, the form from_stat gives, so that same_file can compare statuses from
  // either source.
  status.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  status.inode = stx.stx_ino;
  status.modified = {stx.stx_mtime.tv_sec, static_cast<long>(stx.stx_mtime.tv_nsec)};
  // File systems that keep no birth time leave it out of the mask.
  if (stx.stx_mask & STATX_BTIME)
    status.born = timespec{stx.stx_btime.tv_sec, static_cast<long>(stx.stx_btime.tv_nsec)};
  return status;
}

FileStatus from_stat(const struct stat& st) {
  FileStatus status;
  status.mode = st.st_mode;
  status.size = static_cast<std::uint64_t>(st.st_size);
  status.links = st.st_nlink;
  status.owner = st.st_uid;
  status.group = st.st_gid;
  status.device = st.st_dev;
  status.inode = st.st_ino;
  status.modified = st.st_mtim;
  return status;
}

// statx where the kernel has it (4.11 on), else fstatat without the birth time.
ErrnoOr<FileStatus> status_at(int folder, const char* path, int flags) {
  struct statx stx {};
  if (::statx(folder, path, flags, STATX_BASIC_STATS | STATX_BTIME, &stx) == 0) return from_statx(stx);
  // Only a missing statx leads to the fallback; other errors, such as ENOENT, are the answer for
  // this path.
  if (errno != ENOSYS) return tl::unexpected(errno);
  struct stat st {};
  if (::fstatat(folder, path, &st, flags) != 0) return tl::unexpected(errno);
  return from_stat(st);
}

int remove_all_in(const Folder& folder) {
  // The names are copied before anything is removed: the views handed out point into the listing
  // buffer, and a folder that changes while it is read may list incompletely.
  std::vector<std::pair<std::string, EntryKind>> entries;
  int listed = folder.list([&](std::string_view name, EntryKind kind) { entries.emplace_back(name, kind); });
  for (const auto& [name, kind] : entries) {
    if (kind != EntryKind::Directory) {
      if (::unlinkat(folder.fd(), name.c_str(), 0) == 0) continue;
      // The entry may be a folder although it was not listed as one, its kind being Unknown or
      // changed since. A file refused with EPERM gets that errno again from the second unlinkat
      // below.
      if (errno != EISDIR && errno != EPERM) return errno;
    }
    auto sub = folder.open_folder(name, false);
    if (!sub) {
      // What was listed as a folder is now a file or a link, so it is unlinked by its own name.
      if (sub.error() != ENOTDIR && sub.error() != ELOOP) return sub.error();
      if (::unlinkat(folder.fd(), name.c_str(), 0) != 0) return errno;
      continue;
    }
    if (int error = remove_all_in(*sub)) return error;
    if (::unlinkat(folder.fd(), name.c_str(), AT_REMOVEDIR) != 0) return errno;
  }
  return listed;
}

std::atomic<unsigned> replacement_counter{0};

// `path` without its trailing "/"s, the name of the entry itself: with them the kernel follows
// a final link, so "link/" would empty the link's target. A last name of "." or ".." names a
// folder by one of its other names, which rmdir(2) refuses too (EINVAL).
ErrnoOr<std::string_view> entry_named(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // For "a/b//" the path is now "a/b" and the last name "b"; "a/../" gives ".." and is refused. A
  // lone "/" stays as it is.
  std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last == "." || last == "..") return tl::unexpected(EINVAL);
  return path;
}

}  // namespace

ErrnoOr<FileStatus> status_of(int fd) { return status_at(fd, "", AT_EMPTY_PATH); }

ErrnoOr<FileStatus> Folder::status(std::string_view path, bool follow) const {
  int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  // With an empty path the kernel then reports on the descriptor itself instead of failing with
  // ENOENT.
  if (path.empty()) flags |= AT_EMPTY_PATH;
  return status_at(fd_, std::string(path).c_str(), flags);
}

int Folder::check_access(std::string_view path, int mode) const {
  return errno_of(::faccessat(fd_, std::string(path).c_str(), mode, 0));
}

int Folder::make_folder(std::string_view path, mode_t mode) const {
  return errno_of(::mkdirat(fd_, std::string(path).c_str(), mode));
}

int Folder::remove_file(std::string_view path) const { return errno_of(::unlinkat(fd_, std::string(path).c_str(), 0)); }

int Folder::remove_folder(std::string_view path) const {
  return errno_of(::unlinkat(fd_, std::string(path).c_str(), AT_REMOVEDIR));
}

int Folder::remove_tree(std::string_view path) const {
  auto named = entry_named(path);
  if (!named) return named.error();
  auto own = status(*named, false);
  if (!own) return own.error();
  // "link/" asks for a folder, and a link is none: refused as rmdir(2) refuses it.
  if (own->kind() == EntryKind::Symlink) return named->size() == path.size() ? remove_file(path) : ENOTDIR;
  // Shortened only after the link check, which needs both lengths: "link" has 4 and 4 and is
  // removed as a link, "link/" has 4 and 5 and is refused.
  path = *named;
  if (!own->is_folder()) return ENOTDIR;
  // Opened without following, so a link put here since the status was taken makes the open fail
  // and is not entered.
  auto folder = open_folder(path, false);
  if (!folder) return folder.error();
  if (int error = remove_all_in(*folder)) return error;
  return remove_folder(path);
}

int Folder::remove_all(std::string_view path) const {
  auto own = status(path, false);
  // Nothing there counts as done, which lets a removal be repeated without harm.
  if (!own) return own.error() == ENOENT || own.error() == ENOTDIR ? 0 : own.error();
  return own->is_folder() ? remove_tree(path) : remove_file(path);
}

int Folder::rename(std::string_view path, const Folder& target, std::string_view target_path, bool replace) const {
  return errno_of(::renameat2(fd_, std::string(path).c_str(), target.fd_, std::string(target_path).c_str(),
                              replace ? 0 : RENAME_NOREPLACE));
}

int Folder::exchange(std::string_view path, const Folder& target, std::string_view target_path) const {
  return errno_of(
      ::renameat2(fd_, std::string(path).c_str(), target.fd_, std::string(target_path).c_str(), RENAME_EXCHANGE));
}

int Folder::set_mode(std::string_view path, mode_t mode) const {
  return errno_of(::fchmodat(fd_, std::string(path).c_str(), mode, 0));
}

ErrnoOr<Replacement> Folder::replacement(std::string_view path, mode_t mode) const {
  // The slash stays with the folder part: "a/b.txt" in process 1234 gives "a/.b.txt.1234-0.tmp" at
  // counter 0. Being in the target's own folder keeps the later rename within one file system.
  std::size_t slash = path.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (int attempt = 0;; ++attempt) {
    std::string temporary = fmt::format("{}.{}.{}-{}.tmp", folder, name, ::getpid(), replacement_counter.fetch_add(1));
    auto file = open_at(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (file) return Replacement(fd_, std::move(temporary), std::string(path), std::move(*file));
    // A name already taken is passed over, the counter giving a new one each round, for up to 16
    // tries. Other errors would not go away with another name.
    if (file.error() != EEXIST || attempt == 15) return tl::unexpected(file.error());
  }
}

// The source is marked done, so that its destructor does not unlink the file that now belongs to
// the new object.
Replacement::Replacement(Replacement&& other) noexcept
    : folder_(other.folder_),
      temporary_(std::move(other.temporary_)),
      target_(std::move(other.target_)),
      file_(std::move(other.file_)),
      done_(std::exchange(other.done_, true)) {}

Replacement::~Replacement() { discard(); }

void Replacement::discard() {
  if (done_) return;
  done_ = true;
  file_.reset();
  ::unlinkat(folder_, temporary_.c_str(), 0);
}

int Replacement::set_mode(mode_t mode) const { return errno_of(::fchmod(file_.get(), mode)); }

int Replacement::set_owner(uid_t owner, gid_t group) const { return errno_of(::fchown(file_.get(), owner, group)); }

// Each step runs only if those before it succeeded, so the target is not replaced by data whose
// flush or close failed. After the close the descriptor is released, and discard has just the name
// left to remove.
int Replacement::commit(bool sync) {
  int error = sync ? errno_of(::fsync(file_.get())) : 0;
  if (!error) error = errno_of(::close(file_.release()));
  if (!error) error = errno_of(::renameat(folder_, temporary_.c_str(), folder_, target_.c_str()));
  if (error) {
    discard();
  } else {
    done_ = true;
  }
  return error;
}

int make_folders(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  return error.value();
}

ErrnoOr<std::string> make_unique_folder(std::string_view prefix) {
  std::string path = std::string(prefix) + "XXXXXX";
  // mkdtemp writes the chosen characters over the six X in place, so it works on this function's
  // own string.
  if (!::mkdtemp(path.data())) return tl::unexpected(errno);
  return path;
}

ErrnoOr<std::string> current_folder_path() {
  // Given no buffer, getcwd allocates one of the needed size with malloc, hence the std::free
  // deleter.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return tl::unexpected(errno);
  return std::string(cwd.get());
}

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

const Folder& Folder::current() {
  static const Folder current{CurrentTag{}};
  return current;
}

ErrnoOr<Folder> Folder::open(const std::string& path, bool follow) { return current().open_folder(path, follow); }

ErrnoOr<Folder> Folder::open_folder(std::string_view path, bool follow) const {
  auto fd = owned_or_errno(::openat(fd_, std::string(path).c_str(), listing_flags(follow)));
  if (!fd) return tl::unexpected(fd.error());
  return Folder(std::move(*fd));
}

ErrnoOr<UniqueFd> Folder::open_at(std::string_view path, int flags, mode_t mode) const {
  return owned_or_errno(::openat(fd_, std::string(path).c_str(), flags | O_CLOEXEC, mode));
}

int Folder::list(const std::function<void(std::string_view name, EntryKind kind)>& on_entry) const {
  // The descriptor keeps its reading position between calls, so without the rewind a second
  // listing would begin where the last one stopped.
  if (::lseek(fd_, 0, SEEK_SET) < 0) return errno;
  std::unique_ptr<char[]> nested;
  char* buffer;
  if (listing_buffer_in_use) {
    nested.reset(new char[kListingBuffer]);
    buffer = nested.get();
  } else {
    if (!listing_buffer) listing_buffer.reset(new char[kListingBuffer]);
    buffer = listing_buffer.get();
    listing_buffer_in_use = true;
  }
  // Gives the thread's buffer back on every return and also when on_entry throws. A nested listing
  // has own false, so it does not free the buffer the outer one is still reading.
  struct Release {
    bool own;
    ~Release() {
      if (own) listing_buffer_in_use = false;
    }
  } release{!nested};
  for (;;) {
    ssize_t n = ::getdents64(fd_, buffer, kListingBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t offset = 0; offset < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
      // Moved on before the "." and ".." check, so that continue cannot stay on the same record.
      // Records of 24 and 32 bytes give n = 56 and offsets 0, 24 and 56, where the loop ends.
      offset += entry->d_reclen;
      std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      EntryKind kind = kind_of_listed(entry->d_type);
      if (kind == EntryKind::Unknown) {
        struct stat st {};
        if (::fstatat(fd_, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) kind = kind_of_mode(st.st_mode);
      }
      // The name points into the buffer that the next getdents64 overwrites, so a callback that
      // keeps it must copy it.
      on_entry(name, kind);
    }
  }
}

}  // namespace orbin::platform
