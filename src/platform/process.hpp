#pragma once
// Child processes: started from a program name and an argument list (never through a shell),
// with an explicit environment, waited for and killed through a handle that never lets its
// pid be recycled while it is held.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "platform/fd.hpp"

namespace orbin::platform {

// Start failures found before any system call.
inline constexpr std::string_view kNulByteFound = "nul byte found in provided data";
inline constexpr std::string_view kProgramNotFound = "program not found";

// An environment as NAME=VALUE entries in their order; names are compared case-sensitively.
class Environment {
 public:
  Environment() = default;
  explicit Environment(char** envp);

  // The program's own environment, copied once on first use. Children start from a copy of
  // it; nothing in the program changes its live environment, which is unsafe with threads.
  static const Environment& startup();

  std::optional<std::string_view> get(std::string_view name) const;
  // Replaces the variable in place, or appends it.
  void set(std::string_view name, std::string_view value);
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

// Null: for stdin an empty stream that ends at once, for output the null device.
enum class Stdio { Null, Pipe, Inherit };

struct SpawnSpec {
  std::string program;
  std::vector<std::string> args;  // after the program name, which the child gets as argv[0]
  // Set over `base` in this order; a later entry of the same name wins.
  std::vector<std::pair<std::string, std::string>> env;
  // Null: the program's start-up environment.
  const Environment* base = nullptr;
  std::optional<std::string> cwd;  // used verbatim; a folder that cannot be entered fails the start
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  // The child leads a new session and process group: it has no controlling terminal (so it
  // can never prompt on the editor's terminal or get its Ctrl-C) and a kill reaches its tree.
  bool new_session = true;
  // With `new_session`: a terminal device (a pty slave) opened as the child's three standard
  // streams, which makes it the child's controlling terminal; the Stdio modes are then unused.
  std::optional<std::string> controlling_terminal;
};

// Whom a signal reaches: one process, or every process of a process group.
enum class SignalScope { Process, Group };

// `signo` to the process `id`, or to the process group `id`. A target that has already gone
// counts as reached. The error is the OS cause. The caller makes sure `id` still names what it
// means (an unreaped child of ours, or a group such a child is in).
Result<void> send_signal(pid_t id, int signo, SignalScope scope);

struct ExitStatus {
  // The exit code, or 128 + the signal number for a death by signal (the shells' convention,
  // which keeps "no code" free for callers that need it).
  int code = 0;
  int signal = 0;  // the signal that ended the process; 0 when it exited
};

// The handle of one started child. Shareable between threads: several may wait at once,
// because waiting never reaps. The child is reaped when the handle goes; a child still running
// then is left running and reaped in the background once it ends.
class Child {
 public:
  Child(pid_t pid, UniqueFd pidfd, bool leads_group);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The status if the process has ended, without waiting.
  Result<std::optional<ExitStatus>> try_status();
  Result<ExitStatus> wait();
  // Empty when the process is still running after `timeout`.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // SIGKILL to the child's whole process group when it leads one, else to the child alone.
  // A process that has already ended counts as killed.
  Result<void> kill();
  // `signo` as `kill` sends SIGKILL; with SignalScope::Process to the child alone.
  Result<void> send_signal(int signo, SignalScope scope = SignalScope::Group);

  // The pidfd, readable once the process has ended; -1 on kernels without pidfds.
  int exit_fd() const { return pidfd_.get(); }

 private:
  Result<std::optional<ExitStatus>> query(bool block);

  const pid_t pid_;
  UniqueFd pidfd_;
  const bool leads_group_;
  std::mutex mutex_;
  std::optional<ExitStatus> status_;
};

struct Spawned {
  std::shared_ptr<Child> child;
  // Our ends of the streams asked for as pipes; empty otherwise.
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;
};

// The program file for `name`. A name with a "/" is used as the path it is. A bare name is
// looked for in `child_path` (the PATH given to the child, when its caller set one), then in
// the editor executable's folder, then in the PATH of `base`; empty and relative PATH entries
// are skipped so that nothing is picked up from the current folder. A candidate must be an
// executable regular file.
Result<std::string> resolve_program(std::string_view name, std::optional<std::string_view> child_path,
                                    const Environment& base);

// The first executable regular file called `name` in the absolute folders of the
// colon-separated `path_list`, in order.
std::optional<std::string> find_in_path_list(std::string_view name, std::string_view path_list);

// Starts the child. The error is "nul byte found in provided data", "program not found" or
// the OS cause of the failed start (a missing working folder among them).
Result<Spawned> spawn(const SpawnSpec& spec);

struct CaptureLimits {
  // The program is killed (its whole tree) when it runs longer; none: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // How long the pipes are still read after the program has ended or been killed, since
  // processes it started may hold them open; none: until end of stream.
  std::optional<std::chrono::milliseconds> drain_after_exit;
};

struct Captured {
  std::string out;
  std::string err;
  bool out_read_failed = false;
  bool err_read_failed = false;
  std::optional<ExitStatus> status;  // empty when the program was killed at the time limit
  bool timed_out = false;
};

// Reads the child's stdout and stderr pipes together (so neither can fill and stall it)
// and waits for it within `limits`. A non-empty `input` is written meanwhile to the stdin pipe,
// which is then closed; a child that stops reading before the end gets no more. The error is
// the OS cause of a failed wait.
Result<Captured> capture(Spawned& spawned, const CaptureLimits& limits = {}, std::string_view input = {});

}  // namespace orbin::platform
