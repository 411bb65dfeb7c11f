#pragma once
// One program on a pseudo-terminal, as both terminal stores run their shells: the pty opened at
// a size, the program started on it as its controlling terminal, a writer thread that writes
// the queued input in order, and a reader thread that gives the output to a sink as whole UTF-8
// text, one piece a read, until the output ends.
//
// The reader holds only the pty's read end and the sink, so the session may be dropped (or
// ended) while it runs; the sink hears of the end either way, unless it stopped reading.
// Nothing a caller does on a session waits on the pty: input is queued, and an end's grace
// passes on a thread of its own.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"

namespace orbin::terminal {

// Where a session's output goes. Called on the session's reader thread, in the order of the
// reads; a sink that takes its time holds the reader, and so the program, back.
class PtyOutputSink {
 public:
  // After a failed read: read again, end the output as at its normal end, or stop at once
  // (the bytes of a split character held back are then left out).
  enum class AfterError { ReadAgain, End, Stop };

  virtual ~PtyOutputSink() = default;
  // The text of one read, never empty; false stops the reader at once (`ended` is not called).
  virtual bool output(std::string text) = 0;
  virtual AfterError read_failed(const std::string& cause) = 0;
  // The output has ended; nothing follows.
  virtual void ended() = 0;
};

// Why input was not queued.
struct InputRefused {
  // The queue already holds kInputLimit bytes or would hold more with this input.
  bool full = false;
  // Otherwise: the writer's failure (its OS cause), which every later input meets too.
  std::string cause;
};

// How far the last step of `PtySession::end` reaches: what is left of the terminal's foreground
// process group (as a closed terminal window leaves the jobs that ignore its hang-up running), or
// every process of the program's session and every process descended from the program (also
// those that left the session with setsid).
enum class EndReach { Foreground, Descendants };

class PtySession {
 public:
  // The most input waiting to be written: a program that reads nothing (a busy full-screen
  // program) holds it back no further than this. The pieces wait end to end in one buffer, so
  // the queue's memory follows its bytes however small the pieces are.
  static constexpr std::size_t kInputLimit = std::size_t{16} << 20;
  // How long a program has after the hang-up of `end` before it is killed.
  static constexpr std::chrono::milliseconds kHangUpGrace{1000};
  // How often the program itself is hung up again within the grace while it runs on.
  static constexpr std::chrono::milliseconds kHangUpRepeat{200};

  // Opens the pty at `size`, starts `spec` on it and the writer thread. The errors are
  // "Failed to open PTY: {}", "Failed to spawn shell '{program}': {}",
  // "Failed to get PTY writer: {}", "Failed to get PTY reader: {}" and
  // "Failed to spawn writer thread: {}" (the program is killed then).
  static Result<std::unique_ptr<PtySession>> start(platform::PtySize size, platform::SpawnSpec spec);
  // The writer thread ends: input still queued is dropped.
  ~PtySession();

  // Starts the reader thread into `sink`. The error is "Failed to spawn reader thread: {}";
  // the program is killed then.
  Result<void> read_into(std::shared_ptr<PtyOutputSink> sink);

  // Queues all of `data` behind the input before it, without waiting; it is written as the
  // program takes it. Input is all queued or not at all. A write the system refuses to the
  // writer thread is not answered to the input it wrote, which was queued already, but to
  // every input after it.
  tl::expected<void, InputRefused> write(std::string_view data);
  Result<void> resize(platform::PtySize size);

  // Ends the session as closing its terminal window does, without waiting. Now: a hang-up to
  // the program's process group, which an interactive shell passes on to its jobs but those
  // protected from it (the program itself told again every kHangUpRepeat while it runs on).
  // Then, on a thread of its own: once the program has ended, or kHangUpGrace after the
  // hang-up, SIGKILL to it and to what is left within `reach` (the processes there get what
  // remains of the grace to finish first: the hang-up lets an editor save its work); the
  // foreground group is the one the terminal had at the hang-up. Then the reader is stopped,
  // since a process outside `reach` may still hold the terminal open, and the session is
  // released. The error is the hang-up's OS cause; the rest goes ahead all the same.
  static Result<void> end(std::unique_ptr<PtySession> session, EndReach reach);

  const std::shared_ptr<platform::Child>& child() const { return child_; }
  pid_t pid() const { return child_->pid(); }
  int master_fd() const { return pty_.master_fd(); }
  // The terminal's foreground process group; the shell's when the terminal cannot tell.
  pid_t foreground_group() const;

 private:
  class Input;
  PtySession(platform::Pty pty, platform::PtyReader reader, std::shared_ptr<platform::PtyCancel> cancel_writer,
             std::shared_ptr<Input> input, std::shared_ptr<platform::Child> child);
  // The part of `end` after the hang-up.
  void finish_end(EndReach reach, pid_t foreground, std::chrono::steady_clock::time_point deadline);

  platform::Pty pty_;
  std::optional<platform::PtyReader> reader_;  // until the reader thread takes it
  std::shared_ptr<platform::PtyCancel> cancel_reader_;
  std::shared_ptr<platform::PtyCancel> cancel_writer_;
  std::shared_ptr<Input> input_;  // shared with the writer thread
  std::shared_ptr<platform::Child> child_;
};

// The variables every terminal sets for its programs.
void add_terminal_variables(platform::SpawnSpec& spec);
// Adds each variable of `names` that `env` sets (as text/utf8 reads it: present and UTF-8).
void pass_variables(platform::SpawnSpec& spec, const platform::Environment& env,
                    std::initializer_list<const char*> names);

}  // namespace orbin::terminal
