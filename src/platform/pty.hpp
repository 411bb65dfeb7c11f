#pragma once
// Pseudo-terminals: a master opened close-on-exec, a child started with the slave as its
// controlling terminal, resize, writers, and readers, each of which can be woken from another
// thread. The master blocks: a reader waits inside read() itself, one call a piece of output,
// which keeps a program that writes line by line at its own pace (a read that first finds
// nothing and then waits elsewhere slows such a program by a third).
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

// The blocking mode of one master, shared by every descriptor of it (it belongs to the open
// file description, which dup() shares).
class PtyMasterMode;

// Wakes the one thread waiting in a PtyReader's read() or a PtyWriter's write(), from any
// thread; the call then reports the end. The wake is a signal of this layer's own to that
// thread, which interrupts the call. A call the signal came too early for is kept from waiting
// by turning the master non-blocking until the woken thread has left its call; the master then
// blocks again if it did before, so a later reader or writer of it finds it as it was.
class PtyCancel {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  friend class PtyEnd;
  friend class Pty;
  static Result<std::shared_ptr<PtyCancel>> make(std::shared_ptr<PtyMasterMode> mode);
  explicit PtyCancel(std::shared_ptr<PtyMasterMode> mode) : mode_(std::move(mode)) {}
  // The calling thread and its descriptor, from its first call until `finish`.
  void attach(int fd);
  // The attached thread makes no more calls: a cancel no longer reaches it, and the master
  // blocks again if this cancel had stopped it from blocking. Idempotent.
  void finish();

  const std::shared_ptr<PtyMasterMode> mode_;
  std::mutex mutex_;
  bool attached_ = false;
  bool holds_mode_ = false;  // this cancel keeps the master non-blocking
  pthread_t thread_{};
  int fd_ = -1;
  std::atomic<bool> cancelled_{false};  // seen by the thread between two calls
};

// What a reader and a writer share: a descriptor of the master of its own, and the cancel that
// wakes the one thread that uses it (the thread of its first call).
class PtyEnd {
 public:
  PtyEnd(PtyEnd&& other) noexcept
      : fd_(std::move(other.fd_)),
        cancel_(std::move(other.cancel_)),
        attached_(std::exchange(other.attached_, false)) {}
  PtyEnd& operator=(PtyEnd&&) = delete;
  ~PtyEnd();

  const std::shared_ptr<PtyCancel>& canceller() const { return cancel_; }

 protected:
  PtyEnd(UniqueFd fd, std::shared_ptr<PtyCancel> cancel) : fd_(std::move(fd)), cancel_(std::move(cancel)) {}
  // Before each system call: attaches the calling thread the first time; true once cancelled,
  // when the thread makes no more calls.
  bool cancelled_before_call();
  // Waits until the master is ready for `events` (POLLIN, POLLOUT), or a cancel comes.
  void wait_until_ready(short events);

  UniqueFd fd_;

 private:
  std::shared_ptr<PtyCancel> cancel_;
  bool attached_ = false;
};

// Read from one thread while it lives.
class PtyReader : public PtyEnd {
 public:
  // Up to `room` bytes of output, waiting for some. 0 at the end of the output: the last
  // holder of the slave side has closed it (EIO on Linux), or the read was cancelled.
  Result<std::size_t> read(char* buffer, std::size_t room);

 private:
  friend class Pty;
  using PtyEnd::PtyEnd;
};

// Written from one thread while it lives.
class PtyWriter : public PtyEnd {
 public:
  // Writes all of `data`, waiting while the terminal's input is full; answers the bytes
  // written, fewer than all only when cancelled. The error is the OS cause. (Linux takes, and
  // drops, what is written once no one holds the slave side open.)
  Result<std::size_t> write(std::string_view data);

 private:
  friend class Pty;
  using PtyEnd::PtyEnd;
};

class Pty {
 public:
  // The error is the OS cause.
  static Result<Pty> open(PtySize size);

  Result<void> resize(PtySize size);
  // Each holds a separate close-on-exec descriptor of the master.
  Result<PtyWriter> writer() const;
  Result<PtyReader> reader() const;
  int master_fd() const { return master_.get(); }
  const std::string& slave_path() const { return slave_path_; }

 private:
  Pty(UniqueFd master, std::string slave_path, std::shared_ptr<PtyMasterMode> mode)
      : master_(std::move(master)), slave_path_(std::move(slave_path)), mode_(std::move(mode)) {}
  // A reader or writer: its own descriptor of the master and a cancel of its own.
  template <class End>
  Result<End> open_end() const;
  UniqueFd master_;
  std::string slave_path_;
  std::shared_ptr<PtyMasterMode> mode_;
};

// Starts `spec` in a new session whose controlling terminal is the pty's slave (its three
// standard streams). A working folder that is not a directory is left out: the child then
// starts in the editor's current folder. Errors as for spawn().
Result<std::shared_ptr<Child>> spawn_on_pty(const Pty& pty, SpawnSpec spec);

}  // namespace orbin::platform
