#pragma once
// The file layer: a folder as one open directory descriptor, and what is done to the entries
// below it through that descriptor. Every operation answers the errno of a failure, never a
// message: each caller writes its own text (`os_error_text` for the system's own words).
//
// Names given to a folder's operations are paths relative to it, as the *at(2) calls take
// them (an absolute path ignores the folder); `Folder::current()` stands for the process's
// current folder, so that plain paths go through the same operations.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd.hpp"

namespace orbin::platform {

// What an entry is by its own type: a link is a link, whatever it leads to. `Unknown` only
// for a listed entry whose type neither the listing gave nor could be read.
enum class EntryKind : std::uint8_t { File, Directory, Symlink, Other, Unknown };

// How a file is when asked: from statx, with the birth time where the file system keeps one.
struct FileStatus {
  mode_t mode = 0;
  std::uint64_t size = 0;
  nlink_t links = 0;
  uid_t owner = 0;
  gid_t group = 0;
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  std::optional<timespec> born;

  EntryKind kind() const;
  bool is_folder() const { return S_ISDIR(mode); }
  bool same_file(const FileStatus& other) const { return device == other.device && inode == other.inode; }
};

// The status of an open descriptor (one opened with O_PATH included).
ErrnoOr<FileStatus> status_of(int fd);

class Replacement;

class Folder {
 public:
  Folder() = default;
  explicit Folder(UniqueFd fd) : owned_(std::move(fd)), fd_(owned_.get()) {}
  Folder(Folder&& other) noexcept : owned_(std::move(other.owned_)), fd_(std::exchange(other.fd_, -1)) {}
  Folder& operator=(Folder&& other) noexcept {
    owned_ = std::move(other.owned_);
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }

  // The process's current folder (AT_FDCWD); nothing is opened or closed for it.
  static const Folder& current();
  // The folder at `path`, opened for listing (a final link followed only when `follow`).
  static ErrnoOr<Folder> open(const std::string& path, bool follow = true);

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0 || fd_ == kCurrent; }

  // The folder `path` below this one, opened for listing; a final link is followed only when
  // `follow`.
  ErrnoOr<Folder> open_folder(std::string_view path, bool follow) const;

  // openat(2) of `path` with `flags` (O_CLOEXEC added; `mode` for O_CREAT), links resolved as
  // the kernel resolves them.
  ErrnoOr<UniqueFd> open_at(std::string_view path, int flags, mode_t mode = 0) const;
  // The same confined to this folder: see `open_beneath`.
  ErrnoOr<UniqueFd> open_beneath(std::string_view relative, int flags, mode_t mode = 0) const;

  // Hands on each entry in the system's listing order, "." and ".." left out, with its own
  // kind; a kind the listing does not give is read without following a link (`Unknown` when
  // that fails). Answers 0 once the folder is read to its end, or the errno of the read that
  // cut the listing short (the entries before it were handed on). Every call starts from the
  // first entry; one Folder is not listed from two threads at once. A folder opened with
  // O_PATH cannot be listed (EBADF).
  int list(const std::function<void(std::string_view name, EntryKind kind)>& on_entry) const;

  // The status of `path` (this folder itself for ""), a final link followed only when `follow`.
  ErrnoOr<FileStatus> status(std::string_view path, bool follow) const;

  // faccessat(2): 0 when the process may reach `path` as `mode` (R_OK, W_OK, X_OK, F_OK) asks.
  int check_access(std::string_view path, int mode) const;

  // mkdirat(2): one folder, its parent there already.
  int make_folder(std::string_view path, mode_t mode = 0777) const;
  // Removes what is not a folder (unlinkat(2)): a link goes as a link.
  int remove_file(std::string_view path) const;
  // Removes an empty folder.
  int remove_folder(std::string_view path) const;
  // Removes the folder `path` with everything in it without ever following a link: a link
  // named so goes as a link, and what it leads to stays; a folder is emptied through
  // descriptors each opened without following a link, so a folder swapped for a link part-way
  // cannot lead the removal elsewhere. A link named with a trailing "/" is refused (ENOTDIR),
  // and a last name of "." or ".." (EINVAL). ENOTDIR for anything else; the errno of the first failure
  // (what was removed before it stays removed).
  int remove_tree(std::string_view path) const;
  // Removes what `path` names, whatever it is: a folder as `remove_tree` removes one, anything
  // else (a link included) as `remove_file`. Nothing there (ENOENT or ENOTDIR) is no failure.
  int remove_all(std::string_view path) const;
  // Moves `path` to `target_path` below `target` (renameat2(2)); without `replace` an existing
  // target stays and the move fails with EEXIST.
  int rename(std::string_view path, const Folder& target, std::string_view target_path, bool replace) const;
  // Swaps `path` and `target_path` below `target` in one step (renameat2(2) with
  // RENAME_EXCHANGE): both must exist. EINVAL where the file system cannot exchange names,
  // ENOSYS on kernels before 3.15.
  int exchange(std::string_view path, const Folder& target, std::string_view target_path) const;

  // fchmodat(2): the permission bits of `path`, a final link followed.
  int set_mode(std::string_view path, mode_t mode) const;

  // A new file beside `path` that takes its place when committed (see `Replacement`), made
  // with `mode` (before the umask) and never through a link.
  ErrnoOr<Replacement> replacement(std::string_view path, mode_t mode) const;

 private:
  static constexpr int kCurrent = -100;  // AT_FDCWD
  struct CurrentTag {};
  explicit Folder(CurrentTag) : fd_(kCurrent) {}

  UniqueFd owned_;
  int fd_ = -1;
};

// The kind a file's mode gives.
EntryKind kind_of_mode(mode_t mode);
inline EntryKind FileStatus::kind() const { return kind_of_mode(mode); }

// A file written anew beside another and renamed over it: the old file's other links (a hard
// link planted in a folder may lead anywhere) keep their content, and nothing before the
// commit changes the old file. Made by `Folder::replacement`; the folder must outlive it.
class Replacement {
 public:
  Replacement(Replacement&& other) noexcept;
  Replacement& operator=(Replacement&&) = delete;
  ~Replacement();  // a new file that was never committed is removed

  int fd() const { return file_.get(); }
  int set_mode(mode_t mode) const;
  int set_owner(uid_t owner, gid_t group) const;
  // Closes the new file (flushed to the disk first with `sync`; a failed close can mean
  // written data was lost) and renames it over its target: 0, or the errno of the step that
  // failed, the new file then removed.
  int commit(bool sync = false);

 private:
  friend class Folder;
  Replacement(int folder, std::string temporary, std::string target, UniqueFd file)
      : folder_(folder), temporary_(std::move(temporary)), target_(std::move(target)), file_(std::move(file)) {}
  void discard();

  int folder_;
  std::string temporary_, target_;
  UniqueFd file_;
  bool done_ = false;
};

// Makes `path` and every missing folder above it (a folder there already is a success):
// 0 or the errno.
int make_folders(const std::string& path);

// A new folder, readable and writable by its owner only, named `prefix` followed by six
// characters no other folder there has (mkdtemp(3)): its path, or the errno.
ErrnoOr<std::string> make_unique_folder(std::string_view prefix);

// The process's current folder as the system names it (getcwd(3)).
ErrnoOr<std::string> current_folder_path();

// Opens `relative` beneath the folder descriptor `root` with open(2)'s `flags` (O_CLOEXEC
// added; `mode` for O_CREAT). Every component, links included, is resolved inside `root`: a
// "..", an absolute link or a /proc link that would leave it fails with EXDEV, and nothing
// outside is opened, also while another process swaps a folder for a link. An empty
// `relative` opens `root` itself again.
//
// The kernel's confined openat2 does it where it can; else a walk of one component at a time
// with O_NOFOLLOW follows each link itself. The walk is taken for good once openat2 answers
// that it is missing (ENOSYS) or refused (EPERM from a seccomp filter written before the call
// existed, EINVAL or E2BIG from a filter or kernel that does not know its arguments), and a
// probe of "/" is refused alike; the same errors earned by one file (EPERM for a write to an
// immutable file) are that open's answer and change nothing.
ErrnoOr<UniqueFd> open_beneath(int root, std::string_view relative, int flags, mode_t mode = 0);
// Tests force the walk; either call also forgets what the kernel answered before.
void force_component_walk(bool forced);

// "/" and `components` joined with "/".
std::string absolute_path_text(const std::vector<std::string>& components);

// Where a path leads by name with every link followed as far as it exists: the components of
// an absolute path (a relative one is taken from the current folder), ".." taking back the
// component before it as it was resolved; what does not exist is taken as written.
struct PhysicalPath {
  std::vector<std::string> components;
  bool exists = true;  // every component was there

  std::string text() const { return absolute_path_text(components); }
};
// ELOOP past 40 links (the kernel's own limit), or the errno of a link that cannot be read.
ErrnoOr<PhysicalPath> physical_path(std::string_view path);

// The physical path of what `path` names, only when the path leads to something as the kernel
// resolves it: ENOENT when anything is missing, ENOTDIR when a component that is no folder is
// followed by another or by a "/", ".." included; EINVAL for an empty path.
ErrnoOr<std::string> canonical_path(std::string_view path);

}  // namespace orbin::platform
