#pragma once
// The file layer: a folder as one open directory descriptor, and what is done to the entries
// below it through that descriptor. Every operation answers the errno of a failure, never a
// message: each caller writes its own text (`os_error_text` for the system's own words).
//
// Names given to a folder's operations are paths relative to it, as the *at(2) calls take
// them (an absolute path ignores the folder); `Folder::current()` stands for the process's
// current folder, so that plain paths go through the same operations.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/fd.hpp"

namespace orbin::platform {

// A value, or the errno of the system call that failed.
template <class T>
using ErrnoOr = tl::expected<T, int>;

// What an entry is by its own type: a link is a link, whatever it leads to. `Unknown` only
// for a listed entry whose type neither the listing gave nor could be read.
enum class EntryKind : std::uint8_t { File, Directory, Symlink, Other, Unknown };

class Folder {
 public:
  Folder() = default;
  explicit Folder(UniqueFd fd) : owned_(std::move(fd)), fd_(owned_.get()) {}

  // The process's current folder (AT_FDCWD); nothing is opened or closed for it.
  static const Folder& current();
  // The folder at `path`, opened for listing (a final link followed only when `follow`).
  static ErrnoOr<Folder> open(const std::string& path, bool follow = true);

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0 || fd_ == kCurrent; }

  // The folder `path` below this one, opened for listing; a final link is followed only when
  // `follow`.
  ErrnoOr<Folder> open_folder(std::string_view path, bool follow) const;

  // Hands on each entry in the system's listing order, "." and ".." left out, with its own
  // kind; a kind the listing does not give is read without following a link (`Unknown` when
  // that fails). Answers 0 once the folder is read to its end, or the errno of the read that
  // cut the listing short (the entries before it were handed on). Every call starts from the
  // first entry; one Folder is not listed from two threads at once. A folder opened with
  // O_PATH cannot be listed (EBADF).
  int list(const std::function<void(std::string_view name, EntryKind kind)>& on_entry) const;

 private:
  static constexpr int kCurrent = -100;  // AT_FDCWD
  struct CurrentTag {};
  explicit Folder(CurrentTag) : fd_(kCurrent) {}

  UniqueFd owned_;
  int fd_ = -1;
};

// The kind a file's mode gives.
EntryKind kind_of_mode(mode_t mode);

}  // namespace orbin::platform
