// orbin-server-reaper PROGRAM [ARGS...]: runs one server for the editor's extension bridge so
// that the server and everything it starts end together, with the editor or when the editor
// ends the server.
//
// - This process is a child subreaper: a descendant that leaves the server's process group or
//   session (setsid) is still reparented here when its parent goes, never to init.
// - The server is started with PR_SET_PDEATHSIG: it is killed if this process dies.
// - Standard error is the lifeline: a pipe whose read end the editor holds. When it closes (the
//   editor ended the server, or the editor died), every descendant is killed and reaped.
// - When the server ends by itself, what it left behind is ended too, and this process exits
//   with the server's status (128 + the signal for a death by signal).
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

namespace {

constexpr int kLifeline = 2;
constexpr int kStartFailed = 127;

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return kStartFailed;
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t self = ::getpid();
  pid_t server = ::fork();
  if (server < 0) return kStartFailed;
  if (server == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != self) ::_exit(kStartFailed);  // the reaper went before the setting took
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, kLifeline);
    if (null > kLifeline) ::close(null);
    ::execv(argv[1], argv + 1);
    ::_exit(kStartFailed);
  }

  // Waits for the lifeline to close or the server to end, whichever comes first.
  int server_fd = static_cast<int>(::syscall(SYS_pidfd_open, server, 0));
  int status = 0;
  bool server_ended = false;
  while (true) {
    pollfd fds[2] = {{kLifeline, 0, 0}, {server_fd, POLLIN, 0}};
    int ready = ::poll(fds, server_fd >= 0 ? 2 : 1, server_fd >= 0 ? -1 : 100);
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
    pid_t reaped = ::waitpid(server, &status, WNOHANG);
    if (reaped == server) {
      server_ended = true;
      break;
    }
  }
  end_descendants();
  return server_ended ? exit_code(status) : 128 + SIGKILL;
}
