#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "core/os_error.hpp"

namespace orbin::platform {
namespace {

Result<void> set_size(int fd, PtySize size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return fail(last_os_error());
  return {};
}

Result<UniqueFd> duplicate(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return fail(last_os_error());
  return UniqueFd(copy);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::shared_ptr<PtyReadCancel>> PtyReadCancel::make() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail(last_os_error());
  return std::shared_ptr<PtyReadCancel>(new PtyReadCancel(UniqueFd(fd)));
}

void PtyReadCancel::cancel() {
  cancelled_.store(true, std::memory_order_release);
  std::uint64_t one = 1;
  // The counter only has to become non-zero; a full counter already is.
  [[maybe_unused]] ssize_t n = ::write(event_.get(), &one, sizeof one);
}

Result<std::size_t> PtyReader::read(char* buffer, std::size_t room) {
  for (;;) {
    if (cancel_->cancelled()) return std::size_t{0};
    ssize_t n = ::read(fd_.get(), buffer, room);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // Linux reports the slave side's last close as EIO on the master, never as a zero read.
    if (errno == EIO) return std::size_t{0};
    if (errno != EAGAIN) return fail(last_os_error());
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {cancel_->fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return fail(last_os_error());
  }
}

Result<Pty> Pty::open(PtySize size) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return fail(last_os_error());
  UniqueFd owned(master);
  if (::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK) != 0) return fail(last_os_error());
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) return fail(last_os_error());
  char name[128];
  if (int rc = ::ptsname_r(master, name, sizeof name); rc != 0) return fail(os_error_text(rc));
  if (auto sized = set_size(master, size); !sized) return fail(sized.error());
  return Pty(std::move(owned), name);
}

Result<void> Pty::resize(PtySize size) { return set_size(master_.get(), size); }

Result<UniqueFd> Pty::writer() const { return duplicate(master_.get()); }

Result<PtyReader> Pty::reader() const {
  auto fd = duplicate(master_.get());
  if (!fd) return fail(fd.error());
  auto cancel = PtyReadCancel::make();
  if (!cancel) return fail(cancel.error());
  return PtyReader(std::move(*fd), std::move(*cancel));
}

Result<void> write_to_pty(int master, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(master, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(last_os_error());
    pollfd fd{master, POLLOUT, 0};
    if (::poll(&fd, 1, -1) < 0 && errno != EINTR) return fail(last_os_error());
  }
  return {};
}

Result<std::shared_ptr<Child>> spawn_on_pty(const Pty& pty, SpawnSpec spec) {
  spec.new_session = true;
  spec.controlling_terminal = pty.slave_path();
  if (spec.cwd && spec.cwd->find('\0') == std::string::npos && !is_directory(*spec.cwd)) spec.cwd.reset();
  auto spawned = spawn(spec);
  if (!spawned) return fail(spawned.error());
  return std::move(spawned->child);
}

}  // namespace orbin::platform
