/*
 * Fills gaps in descriptors 0-2 before walking /proc/self/fd, so the folder opened for the walk
 * cannot land on one.
 */
#include "platform/hygiene.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/folder.hpp"

namespace orbin::platform {

void apply_process_hygiene() {
  signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    // open takes the lowest free number, so with lower ones filled this is normally fd itself.
    int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
  auto open_fds = Folder::open("/proc/self/fd");
  if (!open_fds) return;
  (void)open_fds->list([own = open_fds->fd()](std::string_view name, EntryKind) {
    int fd = std::atoi(std::string(name).c_str());
    // atoi gives 0 for a non-numeric name, which is skipped here too.
    if (fd <= 2 || fd == own) return;
    int flags = fcntl(fd, F_GETFD);
    if (flags != -1) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  });
}

}  // namespace orbin::platform
