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

// The signal that interrupts a reader's or a writer's wait, with a handler that does nothing and lets the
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

// Keeps the master non-blocking while any cancel under way needs it so, then puts back the mode
// it found.
class PtyMasterMode {
 public:
  // `fd` is any open descriptor of the master.
  void hold(int fd) {
    std::lock_guard lock(mutex_);
    if (holds_++ > 0) return;
    int flags = ::fcntl(fd, F_GETFL);
    restore_blocking_ = flags >= 0 && (flags & O_NONBLOCK) == 0;
    if (restore_blocking_) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  void release(int fd) {
    std::lock_guard lock(mutex_);
    if (--holds_ > 0 || !restore_blocking_) return;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }

 private:
  std::mutex mutex_;
  int holds_ = 0;
  bool restore_blocking_ = false;
};

Result<std::shared_ptr<PtyCancel>> PtyCancel::make(std::shared_ptr<PtyMasterMode> mode) {
  if (!wake_signal()) return fail(wake_signal().error());
  return std::shared_ptr<PtyCancel>(new PtyCancel(std::move(mode)));
}

void PtyCancel::attach(int fd) {
  // A thread started with the signal blocked would sleep through it.
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, *wake_signal());
  ::pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
  std::lock_guard lock(mutex_);
  attached_ = true;
  thread_ = ::pthread_self();
  fd_ = fd;
}

void PtyCancel::finish() {
  std::lock_guard lock(mutex_);
  attached_ = false;
  if (holds_mode_) mode_->release(fd_);
  holds_mode_ = false;
}

void PtyCancel::cancel() {
  cancelled_.store(true, std::memory_order_release);
  std::lock_guard lock(mutex_);
  // Not calling yet, or done: the thread sees the flag before any call it makes.
  if (!attached_) return;
  // A call that starts from now on returns at once; one waiting already is interrupted.
  if (!holds_mode_) mode_->hold(fd_);
  holds_mode_ = true;
  (void)::pthread_kill(thread_, *wake_signal());
}

PtyEnd::~PtyEnd() {
  if (attached_) cancel_->finish();
}

bool PtyEnd::cancelled_before_call() {
  if (!attached_) {
    cancel_->attach(fd_.get());
    attached_ = true;
  }
  if (!cancel_->cancelled()) return false;
  cancel_->finish();
  return true;
}

// For a master that does not block (another thread's cancel under way, or left so by its
// owner), where the call would otherwise be tried again and again. The wake signal is blocked
// from the check of the flag until ppoll lets it in, so a cancel between the two still
// interrupts the wait.
void PtyEnd::wait_until_ready(short events) {
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, *wake_signal());
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &wake, &before);
  if (!cancel_->cancelled()) {
    sigset_t waiting = before;
    sigdelset(&waiting, *wake_signal());
    pollfd ready{fd_.get(), events, 0};
    (void)::ppoll(&ready, 1, nullptr, &waiting);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

Result<std::size_t> PtyReader::read(char* buffer, std::size_t room) {
  for (;;) {
    if (cancelled_before_call()) return std::size_t{0};
    ssize_t n = ::read(fd_.get(), buffer, room);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      wait_until_ready(POLLIN);
      continue;
    }
    // Linux reports the slave side's last close as EIO on the master, never as a zero read.
    if (errno == EIO) return std::size_t{0};
    return fail(last_os_error());
  }
}

Result<std::size_t> PtyWriter::write(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (cancelled_before_call()) return done;
    // A write the terminal's input has no room for waits inside, or comes back short when a
    // cancel interrupts it.
    ssize_t n = ::write(fd_.get(), data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      wait_until_ready(POLLOUT);
      continue;
    }
    return fail(last_os_error());
  }
  return done;
}

Result<Pty> Pty::open(PtySize size) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return fail(last_os_error());
  UniqueFd owned(master);
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) return fail(last_os_error());
  char name[128];
  if (int rc = ::ptsname_r(master, name, sizeof name); rc != 0) return fail(os_error_text(rc));
  if (auto sized = set_size(master, size); !sized) return fail(sized.error());
  return Pty(std::move(owned), name, std::make_shared<PtyMasterMode>());
}

Result<void> Pty::resize(PtySize size) { return set_size(master_.get(), size); }

template <class End>
Result<End> Pty::open_end() const {
  auto fd = duplicate(master_.get());
  if (!fd) return fail(fd.error());
  auto cancel = PtyCancel::make(mode_);
  if (!cancel) return fail(cancel.error());
  return End(std::move(*fd), std::move(*cancel));
}

Result<PtyWriter> Pty::writer() const { return open_end<PtyWriter>(); }

Result<PtyReader> Pty::reader() const { return open_end<PtyReader>(); }

Result<std::shared_ptr<Child>> spawn_on_pty(const Pty& pty, SpawnSpec spec) {
  spec.new_session = true;
  spec.controlling_terminal = pty.slave_path();
  if (spec.cwd && spec.cwd->find('\0') == std::string::npos && !is_directory(*spec.cwd)) spec.cwd.reset();
  auto spawned = spawn(spec);
  if (!spawned) return fail(spawned.error());
  return std::move(spawned->child);
}

}  // namespace orbin::platform
