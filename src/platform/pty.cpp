#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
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

// The signal that interrupts a reader's wait, with a handler that does nothing and lets the
// interrupted call return (no SA_RESTART); set up once for the process.
Result<int> wake_signal() {
  static const Result<int> installed = []() -> Result<int> {
    const int signal = SIGRTMIN + 2;
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    if (::sigaction(signal, &action, nullptr) != 0) return fail(last_os_error());
    return signal;
  }();
  return installed;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::shared_ptr<PtyReadCancel>> PtyReadCancel::make() {
  if (!wake_signal()) return fail(wake_signal().error());
  return std::shared_ptr<PtyReadCancel>(new PtyReadCancel());
}

void PtyReadCancel::attach(pthread_t thread, int fd) {
  // A thread started with the signal blocked would sleep through it.
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, *wake_signal());
  ::pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
  std::lock_guard lock(mutex_);
  attached_ = true;
  thread_ = thread;
  fd_ = fd;
}

void PtyReadCancel::detach() {
  std::lock_guard lock(mutex_);
  attached_ = false;
}

void PtyReadCancel::cancel() {
  cancelled_.store(true, std::memory_order_release);
  std::lock_guard lock(mutex_);
  // Not reading yet: the reader sees the flag before its first read.
  if (!attached_) return;
  // A read that starts from now on returns at once; one waiting already is interrupted. (The
  // writer shares the descriptor's flags and waits for room itself.)
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  (void)::pthread_kill(thread_, *wake_signal());
}

PtyReader::~PtyReader() {
  if (attached_) cancel_->detach();
}

Result<std::size_t> PtyReader::read(char* buffer, std::size_t room) {
  if (!attached_) {
    cancel_->attach(::pthread_self(), fd_.get());
    attached_ = true;
  }
  for (;;) {
    if (cancel_->cancelled()) return std::size_t{0};
    ssize_t n = ::read(fd_.get(), buffer, room);
    if (n >= 0) return static_cast<std::size_t>(n);
    // A cancel interrupts a waiting read (EINTR) and stops later ones from waiting (EAGAIN).
    if (errno == EINTR || errno == EAGAIN) continue;
    // Linux reports the slave side's last close as EIO on the master, never as a zero read.
    if (errno == EIO) return std::size_t{0};
    return fail(last_os_error());
  }
}

Result<Pty> Pty::open(PtySize size) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return fail(last_os_error());
  UniqueFd owned(master);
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
