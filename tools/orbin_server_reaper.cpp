// orbin-server-reaper [--cgroup DIR] PROGRAM [ARGS...]: runs one server for the editor's
// extension bridge so that the server and everything it starts end together: with the editor,
// when the editor ends the server, and when a process that watches the server is killed.
//
// - Two processes watch the server: this one (the guard) and its child (the reaper), the
//   server's parent. Both are child subreapers: a descendant that leaves the server's process
//   group or session (setsid) is reparented to the reaper when its parent goes, and to the
//   guard when the reaper itself is gone (a server that kills its parent, a kill from
//   outside), never to init. Whichever of the two sees the other die ends every descendant.
// - The server is started with PR_SET_PDEATHSIG: it is killed if the reaper dies.
// - Standard error is the lifeline: a pipe whose read end the editor holds. When it closes (the
//   editor ended the server, or the editor died), every descendant is killed and reaped.
// - When the server ends by itself, what it left behind is ended too, and this process exits
//   with the server's status (128 + the signal for a death by signal); 128 + SIGKILL when the
//   lifeline closed or a watcher died first.
// - With --cgroup, DIR is a cgroup the editor made for this server: the guard moves into it
//   before starting anything, so the editor can end the whole tree with it (cgroup.kill) even
//   when both watchers were killed; each watcher moves out as it leaves, and the last removes it.
//
// PROGRAM is a path (the editor has resolved it); the server's standard error is the null
// device, its input and output are this process's.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr int kLifeline = 2;
constexpr int kStartFailed = 127;
constexpr int kEnded = 128 + SIGKILL;

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The parent process id in /proc/PID/stat: the field after the state, after the last ')'.
pid_t parent_of(const char* pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[512];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char* close_paren = std::strrchr(text, ')');
  if (!close_paren) return -1;
  char state = 0;
  int parent = -1;
  if (std::sscanf(close_paren + 1, " %c %d", &state, &parent) != 2) return -1;
  return parent;
}

// SIGKILL to every process whose parent is this one.
void kill_children() {
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    if (parent_of(entry->d_name) == self) ::kill(static_cast<pid_t>(std::atol(entry->d_name)), SIGKILL);
  }
  ::closedir(proc);
}

// Kills and reaps until no child is left. A killed child's own children are reparented here
// before its death can be seen, so each round finds the next generation.
void end_descendants() {
  const timespec pause{0, 10'000'000};
  while (true) {
    kill_children();
    while (true) {
      pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
      if (reaped > 0) continue;
      if (reaped < 0 && errno == EINTR) continue;
      if (reaped < 0) return;  // ECHILD: nothing is left
      break;
    }
    ::nanosleep(&pause, nullptr);
  }
}

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kStartFailed;
}

bool write_text(const std::string& path, const char* text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
  ::close(fd);
  return written;
}

// Moves this process out of the server's cgroup, into the one holding it, and removes the
// server's cgroup once nothing is left in it.
void leave_cgroup(const char* cgroup) {
  if (!cgroup) return;
  std::string folder = cgroup;
  auto slash = folder.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  (void)write_text(folder.substr(0, slash) + "/cgroup.procs", "0");
  ::rmdir(folder.c_str());
}

enum class Ended { Lifeline, Child, Parent };

// Waits until the lifeline closes, `child` ends (its wait status then in `status`) or, with a
// `parent`, that parent of this process is gone.
Ended watch(pid_t child, pid_t parent, int& status) {
  int child_fd = open_pidfd(child);
  int parent_fd = parent ? open_pidfd(parent) : -1;
  // Without pidfds (kernels before 5.3) the ends are looked for now and then.
  bool asking = child_fd < 0 || (parent && parent_fd < 0);
  while (true) {
    if (parent && ::getppid() != parent) return Ended::Parent;
    pollfd fds[3] = {{kLifeline, 0, 0}, {child_fd, POLLIN, 0}, {parent_fd, POLLIN, 0}};
    int ready = ::poll(fds, 3, asking ? 100 : -1);
    if (ready < 0 && errno != EINTR) return Ended::Lifeline;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Ended::Lifeline;
    if (::waitpid(child, &status, WNOHANG) == child) return Ended::Child;
  }
}

// The reaper: starts the server and watches it, the lifeline and the guard.
int reap(pid_t guard, char** program, const char* cgroup) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t self = ::getpid();
  pid_t server = ::getppid() == guard ? ::fork() : -1;  // a guard gone already: nothing starts
  if (server < 0) {
    leave_cgroup(cgroup);
    return kStartFailed;
  }
  if (server == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != self) ::_exit(kStartFailed);  // the reaper went before the setting took
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, kLifeline);
    if (null > kLifeline) ::close(null);
    ::execv(program[0], program);
    ::_exit(kStartFailed);
  }
  int status = 0;
  Ended ended = watch(server, guard, status);
  end_descendants();
  leave_cgroup(cgroup);
  return ended == Ended::Child ? exit_code(status) : kEnded;
}

}  // namespace

int main(int argc, char** argv) {
  const char* cgroup = nullptr;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--cgroup") == 0) {
    cgroup = argv[2];
    first = 3;
  }
  if (argc <= first) return kStartFailed;
  // Before anything starts, so that everything it starts is in the cgroup too.
  if (cgroup && !write_text(std::string(cgroup) + "/cgroup.procs", "0")) cgroup = nullptr;
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t guard = ::getpid();
  pid_t reaper = ::fork();
  if (reaper < 0) {
    leave_cgroup(cgroup);
    return kStartFailed;
  }
  if (reaper == 0) ::_exit(reap(guard, argv + first, cgroup));

  int status = 0;
  Ended ended = watch(reaper, 0, status);
  end_descendants();
  leave_cgroup(cgroup);
  return ended == Ended::Child ? exit_code(status) : kEnded;
}
