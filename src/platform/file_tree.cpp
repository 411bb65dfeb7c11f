#include "platform/file_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

namespace orbin::platform {

int remove_contents(int fd) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
  if (!dir) {
    int error = errno;
    ::close(fd);
    return error;
  }
  int dfd = ::dirfd(dir.get());
  while (true) {
    errno = 0;
    const dirent* ent = ::readdir(dir.get());
    if (!ent) return errno;
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (ent->d_type != DT_DIR) {
      if (::unlinkat(dfd, ent->d_name, 0) == 0) continue;
      if (errno != EISDIR && errno != EPERM) return errno;
    }
    int sub = ::openat(dfd, ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (errno != ENOTDIR && errno != ELOOP) return errno;
      if (::unlinkat(dfd, ent->d_name, 0) != 0) return errno;
      continue;
    }
    if (int error = remove_contents(sub)) return error;
    if (::unlinkat(dfd, ent->d_name, AT_REMOVEDIR) != 0) return errno;
  }
}

}  // namespace orbin::platform
