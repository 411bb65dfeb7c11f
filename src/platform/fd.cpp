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

Result<UniqueFd> above_stdio(int fd) {
  if (fd > 2) return UniqueFd(fd);
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  if (moved < 0) return fail(os_error_text(saved));
  return UniqueFd(moved);
}

}  // namespace

Result<Pipe> make_pipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return fail(last_os_error());
  auto read_end = above_stdio(ends[0]);
  auto write_end = above_stdio(ends[1]);
  if (!read_end) return fail(read_end.error());
  if (!write_end) return fail(write_end.error());
  return Pipe{std::move(*read_end), std::move(*write_end)};
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void read_text_stream(int fd, std::size_t max_read, const std::function<void(std::string)>& on_text) {
  utf8::StreamDecoder decoder;
  std::vector<char> buffer(max_read);
  for (;;) {
    // Held-back bytes count towards the piece they complete.
    std::size_t room = max_read > decoder.held_back() ? max_read - decoder.held_back() : 1;
    ssize_t n = ::read(fd, buffer.data(), room);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string text = decoder.decode(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (!text.empty()) on_text(std::move(text));
  }
  std::string rest = decoder.finish();
  if (!rest.empty()) on_text(std::move(rest));
}

}  // namespace orbin::platform
