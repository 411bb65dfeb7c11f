#include "platform/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace orbin::platform {
namespace {

ErrnoOr<UniqueFd> opened_or_errno(int fd) {
  if (fd < 0) return tl::unexpected(errno);
  return UniqueFd(fd);
}

int listing_flags(bool follow) { return O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW); }

EntryKind kind_of_listed(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return EntryKind::Directory;
    case DT_REG:
      return EntryKind::File;
    case DT_LNK:
      return EntryKind::Symlink;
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

}  // namespace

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
  auto fd = opened_or_errno(::openat(fd_, std::string(path).c_str(), listing_flags(follow)));
  if (!fd) return tl::unexpected(fd.error());
  return Folder(std::move(*fd));
}

ErrnoOr<UniqueFd> Folder::open_at(std::string_view path, int flags, mode_t mode) const {
  return opened_or_errno(::openat(fd_, std::string(path).c_str(), flags | O_CLOEXEC, mode));
}

int Folder::list(const std::function<void(std::string_view name, EntryKind kind)>& on_entry) const {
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
      offset += entry->d_reclen;
      std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      EntryKind kind = kind_of_listed(entry->d_type);
      if (kind == EntryKind::Unknown) {
        struct stat st {};
        if (::fstatat(fd_, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) kind = kind_of_mode(st.st_mode);
      }
      on_entry(name, kind);
    }
  }
}

}  // namespace orbin::platform
