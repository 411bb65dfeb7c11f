#pragma once
// One program on a pseudo-terminal, as both terminal stores run their shells: the pty opened at
// a size, the program started on it as its controlling terminal, a writer, and a reader thread
// that gives the output to a sink as whole UTF-8 text, one piece a read, until the output ends.
//
// The reader holds only the pty's read end and the sink, so the session may be dropped (or
// killed) while it runs; the sink hears of the end either way, unless it stopped reading.
#include <sys/types.h>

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

class PtySession {
 public:
  // Opens the pty at `size` and starts `spec` on it. The errors are "Failed to open PTY: {}",
  // "Failed to spawn shell '{program}': {}", "Failed to get PTY writer: {}" and
  // "Failed to get PTY reader: {}".
  static Result<std::unique_ptr<PtySession>> start(platform::PtySize size, platform::SpawnSpec spec);

  // Starts the reader thread into `sink`. The error is "Failed to spawn reader thread: {}";
  // the program is killed then.
  Result<void> read_into(std::shared_ptr<PtyOutputSink> sink);
  // Wakes the reader from another thread: the output ends even while a program that left the
  // shell still holds the terminal open.
  void stop_reading();

  // Writes all of `data` to the terminal (the writer is the master itself: nothing to flush).
  Result<void> write(std::string_view data);
  Result<void> resize(platform::PtySize size);

  const std::shared_ptr<platform::Child>& child() const { return child_; }
  pid_t pid() const { return child_->pid(); }
  int master_fd() const { return pty_.master_fd(); }

 private:
  PtySession(platform::Pty pty, platform::UniqueFd writer, platform::PtyReader reader,
             std::shared_ptr<platform::Child> child);

  platform::Pty pty_;
  platform::UniqueFd writer_;
  std::optional<platform::PtyReader> reader_;  // until the reader thread takes it
  std::shared_ptr<platform::PtyReadCancel> cancel_reader_;
  std::shared_ptr<platform::Child> child_;
};

// The variables every terminal sets for its programs.
void add_terminal_variables(platform::SpawnSpec& spec);
// Adds each variable of `names` that `env` sets (as text/utf8 reads it: present and UTF-8).
void pass_variables(platform::SpawnSpec& spec, const platform::Environment& env,
                    std::initializer_list<const char*> names);

}  // namespace orbin::terminal
