#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/os_error.hpp"
#include "platform/dirs.hpp"

extern char** environ;

namespace orbin::platform {
namespace {

// glibc 2.36 lacks the P_PIDFD constant and a C++-usable pidfd_open declaration.
constexpr idtype_t kIdPidfd = static_cast<idtype_t>(3);

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool spec_has_nul(const SpawnSpec& spec) {
  if (has_nul(spec.program)) return true;
  for (const auto& a : spec.args)
    if (has_nul(a)) return true;
  for (const auto& [name, value] : spec.env)
    if (has_nul(name) || has_nul(value)) return true;
  if (spec.cwd && has_nul(*spec.cwd)) return true;
  return spec.controlling_terminal && has_nul(*spec.controlling_terminal);
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> search_dirs(std::string_view name, std::string_view path_list) {
  while (true) {
    auto colon = path_list.find(':');
    std::string_view dir = path_list.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path_list.remove_prefix(colon + 1);
  }
}

ExitStatus status_from(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {info.si_status, 0};
  return {128 + info.si_status, info.si_status};
}

// Frees spawn attributes and file actions however the start ends.
struct SpawnAttributes {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_after(std::chrono::milliseconds span) {
  auto now = Clock::now();
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  return span >= room ? Clock::time_point::max() : now + span;
}

int poll_timeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto now = Clock::now();
  if (*deadline <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

}  // namespace

// ---- environment ------------------------------------------------------------------------------

Environment::Environment(char** envp) {
  for (char** e = envp; e && *e; ++e) entries_.emplace_back(*e);
}

const Environment& Environment::startup() {
  static const Environment snapshot(environ);
  return snapshot;
}

namespace {
std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }
}  // namespace

std::optional<std::string_view> Environment::get(std::string_view name) const {
  for (const auto& entry : entries_) {
    std::string_view e = entry;
    if (entry_name(e) == name && e.size() > name.size()) return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

void Environment::set(std::string_view name, std::string_view value) {
  std::string entry;
  entry.reserve(name.size() + value.size() + 1);
  entry.append(name).append("=").append(value);
  for (auto& existing : entries_) {
    if (entry_name(existing) == name) {
      existing = std::move(entry);
      return;
    }
  }
  entries_.push_back(std::move(entry));
}

// ---- program look-up --------------------------------------------------------------------------

Result<std::string> resolve_program(std::string_view name, std::optional<std::string_view> child_path,
                                    const Environment& base) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (name.empty()) return fail(std::string(kProgramNotFound));
  if (child_path)
    if (auto found = search_dirs(name, *child_path)) return *found;
  if (auto found = search_dirs(name, dirs::executable_dir().string())) return *found;
  if (auto own = base.get("PATH"))
    if (auto found = search_dirs(name, *own)) return *found;
  return fail(std::string(kProgramNotFound));
}

std::optional<std::string> find_in_path_list(std::string_view name, std::string_view path_list) {
  return search_dirs(name, path_list);
}

// ---- start ------------------------------------------------------------------------------------

Result<Spawned> spawn(const SpawnSpec& spec) {
  // Writing to a child that has closed its input must fail with EPIPE, not end the editor;
  // start-up sets this too, but not every program that links the layer goes through it.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  if (spec_has_nul(spec)) return fail(std::string(kNulByteFound));
  const Environment& base = spec.base ? *spec.base : Environment::startup();

  std::optional<std::string_view> child_path;
  for (const auto& [name, value] : spec.env)
    if (name == "PATH") child_path = value;
  auto program = resolve_program(spec.program, child_path, base);
  if (!program) return fail(program.error());

  Environment env = base;
  for (const auto& [name, value] : spec.env) env.set(name, value);

  SpawnAttributes sa;
  Spawned spawned;
  UniqueFd child_ends[3];
  if (spec.controlling_terminal) {
    // After the new session, opening the terminal makes it the controlling one.
    posix_spawn_file_actions_addopen(&sa.actions, 0, spec.controlling_terminal->c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&sa.actions, 0, 1);
    posix_spawn_file_actions_adddup2(&sa.actions, 0, 2);
  } else {
    const Stdio modes[3] = {spec.stdin_mode, spec.stdout_mode, spec.stderr_mode};
    UniqueFd* ours[3] = {&spawned.stdin_pipe, &spawned.stdout_pipe, &spawned.stderr_pipe};
    for (int fd = 0; fd < 3; ++fd) {
      if (modes[fd] == Stdio::Null && fd == 0) {
        // An empty pipe whose writer is already gone: every read ends at once, whatever
        // the machine's /dev/null happens to be.
        auto pipe = make_pipe();
        if (!pipe) return fail(pipe.error());
        child_ends[0] = std::move(pipe->read);
        posix_spawn_file_actions_adddup2(&sa.actions, child_ends[0].get(), 0);
      } else if (modes[fd] == Stdio::Null) {
        posix_spawn_file_actions_addopen(&sa.actions, fd, "/dev/null", O_WRONLY, 0);
      } else if (modes[fd] == Stdio::Pipe) {
        auto pipe = make_pipe();
        if (!pipe) return fail(pipe.error());
        *ours[fd] = fd == 0 ? std::move(pipe->write) : std::move(pipe->read);
        child_ends[fd] = fd == 0 ? std::move(pipe->read) : std::move(pipe->write);
        posix_spawn_file_actions_adddup2(&sa.actions, child_ends[fd].get(), fd);
      }
    }
  }
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&sa.actions, spec.cwd->c_str());
  // Whatever another part of the program opened without close-on-exec stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);

  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (spec.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&sa.attr, flags);
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  // The editor ignores SIGPIPE; its children get every default back.
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setsigmask(&sa.attr, &none);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env.entries()) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program->c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
  if (rc != 0) return fail(os_error_text(rc));
  // The child is ours and not yet reaped, so its pid cannot have been reused.
  spawned.child = std::make_shared<Child>(pid, UniqueFd(open_pidfd(pid)), spec.new_session);
  return spawned;
}

// ---- child handle -----------------------------------------------------------------------------

Child::Child(pid_t pid, UniqueFd pidfd, bool leads_group)
    : pid_(pid), pidfd_(std::move(pidfd)), leads_group_(leads_group) {}

Child::~Child() {
  siginfo_t info{};
  auto reap = [](pid_t pid, int pidfd, int options, siginfo_t& out) {
    int rc;
    do {
      rc = pidfd >= 0 ? ::waitid(kIdPidfd, static_cast<id_t>(pidfd), &out, options)
                      : ::waitid(P_PID, static_cast<id_t>(pid), &out, options);
    } while (rc != 0 && errno == EINTR);
    return rc;
  };
  if (reap(pid_, pidfd_.get(), WEXITED | WNOHANG, info) != 0 || info.si_pid != 0) return;
  // Still running: reap it once it ends, so it never stays a zombie.
  try {
    std::thread([pid = pid_, pidfd = std::move(pidfd_), reap] {
      siginfo_t done{};
      reap(pid, pidfd.get(), WEXITED, done);
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child stays a zombie after it ends; nothing else is lost.
  }
}

Result<std::optional<ExitStatus>> Child::query(bool block) {
  {
    std::lock_guard lock(mutex_);
    if (status_) return status_;
  }
  siginfo_t info{};
  int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  int rc;
  do {
    rc = pidfd_ ? ::waitid(kIdPidfd, static_cast<id_t>(pidfd_.get()), &info, options)
                : ::waitid(P_PID, static_cast<id_t>(pid_), &info, options);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(last_os_error());
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  std::lock_guard lock(mutex_);
  status_ = status_from(info);
  return status_;
}

Result<std::optional<ExitStatus>> Child::try_status() { return query(false); }

Result<ExitStatus> Child::wait() {
  auto status = query(true);
  if (!status) return fail(status.error());
  return **status;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  auto deadline = deadline_after(timeout);
  for (;;) {
    auto status = query(false);
    if (!status || *status) return status;
    int wait_ms = poll_timeout(deadline);
    if (wait_ms == 0) return status;
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      ::poll(&p, 1, wait_ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, 5)));
    }
  }
}

Result<void> Child::kill() { return send_signal(SIGKILL); }

Result<void> Child::send_signal(int signo, SignalScope scope) {
  // The handle has not reaped the child, so neither its pid nor its group id can be reused.
  return platform::send_signal(pid_, signo, leads_group_ ? scope : SignalScope::Process);
}

Result<void> send_signal(pid_t id, int signo, SignalScope scope) {
  if (::kill(scope == SignalScope::Group ? -id : id, signo) != 0 && errno != ESRCH) return fail(last_os_error());
  return {};
}

// ---- run to completion ------------------------------------------------------------------------

Result<Captured> capture(Spawned& spawned, const CaptureLimits& limits, std::string_view input) {
  Child& child = *spawned.child;
  Captured result;
  // The child's input, while some of it is left to write; a caller's stdin pipe without input
  // stays the caller's.
  UniqueFd none;
  UniqueFd& feed = input.empty() ? none : spawned.stdin_pipe;
  if (feed) fcntl(feed.get(), F_SETFL, fcntl(feed.get(), F_GETFL) | O_NONBLOCK);
  struct Stream {
    UniqueFd* fd;
    std::string* text;
    bool* failed;
  };
  Stream streams[2] = {{&spawned.stdout_pipe, &result.out, &result.out_read_failed},
                       {&spawned.stderr_pipe, &result.err, &result.err_read_failed}};
  for (auto& s : streams)
    if (*s.fd) fcntl(s.fd->get(), F_SETFL, fcntl(s.fd->get(), F_GETFL) | O_NONBLOCK);

  std::optional<Clock::time_point> kill_at;
  if (limits.timeout) kill_at = deadline_after(*limits.timeout);
  std::optional<Clock::time_point> stop_reading_at;
  bool ended = false;  // exited, or killed at the time limit
  auto mark_ended = [&] {
    ended = true;
    if (limits.drain_after_exit) stop_reading_at = deadline_after(*limits.drain_after_exit);
  };

  std::vector<char> buffer(65536);
  for (;;) {
    // The input goes with the child: nothing is written once it has ended or been killed.
    if (ended) feed.reset();
    bool reading = *streams[0].fd || *streams[1].fd;
    if (!reading && !feed && (ended || !kill_at)) break;
    if (stop_reading_at && Clock::now() >= *stop_reading_at) break;

    if (!ended && kill_at && Clock::now() >= *kill_at) {
      // The end is tested once more, so a program that has just ended is not a time-out.
      auto status = child.try_status();
      if (status && *status) {
        mark_ended();
      } else {
        result.timed_out = true;
        // The status of a killed program is not reported: the answer says it timed out.
        if (child.kill()) (void)child.wait();
        mark_ended();
      }
      continue;
    }

    pollfd fds[4];
    nfds_t count = 0;
    for (auto& s : streams)
      if (*s.fd) fds[count++] = {s.fd->get(), POLLIN, 0};
    bool writing = static_cast<bool>(feed);
    if (writing) fds[count++] = {feed.get(), POLLOUT, 0};
    bool watch_exit = !ended && child.exit_fd() >= 0;
    if (watch_exit) fds[count++] = {child.exit_fd(), POLLIN, 0};
    std::optional<Clock::time_point> next;
    if (!ended) next = kill_at;
    if (stop_reading_at) next = next ? std::min(*next, *stop_reading_at) : *stop_reading_at;
    int timeout = poll_timeout(next);
    // Without a pidfd the end of the process is noticed by asking now and then.
    if (!ended && child.exit_fd() < 0) timeout = timeout < 0 ? 20 : std::min(timeout, 20);
    if (count == 0 && timeout < 0) break;
    int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR) return fail(last_os_error());

    nfds_t index = 0;
    for (auto& s : streams) {
      if (!*s.fd) continue;
      const pollfd& p = fds[index++];
      if (ready <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(s.fd->get(), buffer.data(), buffer.size());
      if (n > 0) {
        s.text->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0) {
        s.fd->reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        *s.failed = true;
        s.fd->reset();
      }
    }
    if (writing) {
      const pollfd& p = fds[index++];
      if (ready > 0 && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t n = ::write(feed.get(), input.data(), input.size());
        if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
        // A child that closed its input (EPIPE) reads no more of it.
        if ((n < 0 && errno != EINTR && errno != EAGAIN) || input.empty()) feed.reset();
      }
    }
    if (!ended && (watch_exit ? ready > 0 && fds[index].revents != 0 : true)) {
      auto status = child.try_status();
      if (!status) return fail(status.error());
      if (*status) {
        result.status = *status;
        mark_ended();
      }
    }
  }

  if (!result.timed_out && !result.status) {
    auto status = child.wait();
    if (!status) return fail(status.error());
    result.status = *status;
  }
  return result;
}

}  // namespace orbin::platform
