#pragma once
// Owned file descriptors and the small I/O loops every child-process reader and writer needs.
#include <cerrno>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "core/result.hpp"

namespace orbin::platform {

// A value, or the errno of the system call that failed.
template <class T>
using ErrnoOr = tl::expected<T, int>;

// Owns one file descriptor and closes it exactly once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The descriptor a call such as open(2) answered, owned, or the errno it left.
inline ErrnoOr<UniqueFd> owned_or_errno(int fd) {
  if (fd < 0) return tl::unexpected(errno);
  return UniqueFd(fd);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A close-on-exec pipe whose two ends are both above 2, so that wiring them onto a child's
// standard streams can never clobber one another even when 0-2 were closed.
Result<Pipe> make_pipe();

// One read(2) into `out`, retried when interrupted: the count read (0 at the end of the
// stream), or the errno (EAGAIN from a non-blocking descriptor with nothing to read).
ErrnoOr<std::size_t> read_once(int fd, std::span<char> out);
// One write(2) of `data`, retried when interrupted: the count written, which may be short, or
// the errno (EAGAIN from a non-blocking descriptor with no room).
ErrnoOr<std::size_t> write_once(int fd, std::string_view data);

// Writes every byte, retrying short writes and EINTR. The error is the OS cause.
Result<void> write_all(int fd, std::string_view data);

// Reads `fd` until end of stream or a read error (which ends it the same way), handing each
// read on as UTF-8 text. An incomplete character at the end of a read is carried into the
// next read, which then takes fewer bytes, so one piece never covers more than `max_read`
// input bytes; what is still held at the end arrives as U+FFFD. Empty pieces are not handed on.
void read_text_stream(int fd, std::size_t max_read, const std::function<void(std::string)>& on_text);

}  // namespace orbin::platform
