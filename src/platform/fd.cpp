/*
 * Wraps descriptors and their reads and writes so that callers meet neither EINTR nor leaks. The
 * single-call functions retry interruptions, and the whole-stream loops are built on them.
 */
#include "platform/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/os_error.hpp"
#include "text/utf8.hpp"

namespace orbin::platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// Takes over fd: it is either returned owned or closed. The duplicate is the lowest free number
// from 3 up.
Result<UniqueFd> above_stdio(int fd) {
  if (fd > 2) return UniqueFd(fd);
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // Saved first, since close may overwrite errno.
  int saved = errno;
  ::close(fd);
  if (moved < 0) return fail(os_error_text(saved));
  return UniqueFd(moved);
}

}  // namespace

Result<Pipe> make_pipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return fail(last_os_error());
  // Both ends get an owner before either result is checked, so a failure on one still closes the
  // other.
  auto read_end = above_stdio(ends[0]);
  auto write_end = above_stdio(ends[1]);
  if (!read_end) return fail(read_end.error());
  if (!write_end) return fail(write_end.error());
  return Pipe{std::move(*read_end), std::move(*write_end)};
}

ErrnoOr<std::size_t> read_once(int fd, std::span<char> out) {
  for (;;) {
    ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return tl::unexpected(errno);
  }
}

ErrnoOr<std::size_t> write_once(int fd, std::string_view data) {
  for (;;) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return tl::unexpected(errno);
  }
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = write_once(fd, data);
    if (!n) return fail(os_error_text(n.error()));
    // A short write leaves the rest for the next round: 3 of 10 bytes taken, 7 to go.
    data.remove_prefix(*n);
  }
  return {};
}

void read_text_stream(int fd, std::size_t max_read, const std::function<void(std::string)>& on_text) {
  utf8::StreamDecoder decoder;
  std::vector<char> buffer(max_read);
  for (;;) {
    // Held-back bytes count towards the piece they complete.
    std::size_t room = max_read > decoder.held_back() ? max_read - decoder.held_back() : 1;
    // With max_read 4096 and 2 bytes held back, 4094 are asked for. The floor of 1 avoids a
    // zero-byte read, whose answer of 0 would pass for the end of the stream.
    auto n = read_once(fd, std::span(buffer.data(), room));
    if (!n || *n == 0) break;
    std::string text = decoder.decode(std::string_view(buffer.data(), *n));
    if (!text.empty()) on_text(std::move(text));
  }
  std::string rest = decoder.finish();
  if (!rest.empty()) on_text(std::move(rest));
}

}  // namespace orbin::platform
