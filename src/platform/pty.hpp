#pragma once
// Pseudo-terminals: a master opened close-on-exec, a child started with the slave as its
// controlling terminal, resize, a writer, and a reader that can be woken from another thread.
// The master blocks: a reader waits inside read() itself, one call a piece of output, which
// keeps a program that writes line by line at its own pace (a read that first finds nothing and
// then waits elsewhere slows such a program by a third).
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"

namespace orbin::platform {

struct PtySize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

// Wakes a PtyReader waiting in read(), from any thread; the reader then reports the end. The
// wake is a signal of this layer's own to the reader's thread, which interrupts the read, and
// the master stops blocking, so that a read the signal came too early for returns as well.
class PtyReadCancel {
 public:
  static Result<std::shared_ptr<PtyReadCancel>> make();
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  friend class PtyReader;
  PtyReadCancel() = default;
  // The reader's thread and descriptor, from its first read until it is gone.
  void attach(pthread_t thread, int fd);
  void detach();

  std::mutex mutex_;
  bool attached_ = false;
  pthread_t thread_{};
  int fd_ = -1;
  std::atomic<bool> cancelled_{false};  // seen by a reader between two reads
};

// Read from one thread while it lives (the thread a cancel interrupts is the one that read
// first).
class PtyReader {
 public:
  PtyReader(UniqueFd fd, std::shared_ptr<PtyReadCancel> cancel) : fd_(std::move(fd)), cancel_(std::move(cancel)) {}
  PtyReader(PtyReader&& other) noexcept
      : fd_(std::move(other.fd_)),
        cancel_(std::move(other.cancel_)),
        attached_(std::exchange(other.attached_, false)) {}
  PtyReader& operator=(PtyReader&&) = delete;
  ~PtyReader();

  // Up to `room` bytes of output, waiting for some. 0 at the end of the output: the last
  // holder of the slave side has closed it (EIO on Linux), or the read was cancelled.
  Result<std::size_t> read(char* buffer, std::size_t room);
  const std::shared_ptr<PtyReadCancel>& canceller() const { return cancel_; }

 private:
  UniqueFd fd_;
  std::shared_ptr<PtyReadCancel> cancel_;
  bool attached_ = false;
};

class Pty {
 public:
  // The error is the OS cause.
  static Result<Pty> open(PtySize size);

  Result<void> resize(PtySize size);
  // Each is a separate close-on-exec descriptor of the master; the writer's writes go through
  // write_to_pty.
  Result<UniqueFd> writer() const;
  Result<PtyReader> reader() const;
  int master_fd() const { return master_.get(); }
  const std::string& slave_path() const { return slave_path_; }

 private:
  Pty(UniqueFd master, std::string slave_path) : master_(std::move(master)), slave_path_(std::move(slave_path)) {}
  UniqueFd master_;
  std::string slave_path_;
};

// Writes all of `data` to a pty's master, waiting while the terminal's input is full.
Result<void> write_to_pty(int master, std::string_view data);

// Starts `spec` in a new session whose controlling terminal is the pty's slave (its three
// standard streams). A working folder that is not a directory is left out: the child then
// starts in the editor's current folder. Errors as for spawn().
Result<std::shared_ptr<Child>> spawn_on_pty(const Pty& pty, SpawnSpec spec);

}  // namespace orbin::platform
