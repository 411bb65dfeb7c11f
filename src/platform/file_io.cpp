#include "platform/file_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "core/os_error.hpp"

namespace orbin::platform {
namespace {

// Closes the descriptor on every path out of a function.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports the result: a failed close can mean lost written data.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string too_large(std::size_t limit) {
  return fmt::format("file is too large to read into memory (the limit is {} bytes)", limit);
}

template <class Buffer>
Result<Buffer> read_whole(const std::string& path, std::size_t limit) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(last_os_error());
  try {
    Buffer out;
    struct stat st {};
    // The size is a hint only: files may grow while read, and /proc files report 0.
    std::size_t expected = 0;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (static_cast<std::uint64_t>(st.st_size) > limit) return fail(too_large(limit));
      expected = static_cast<std::size_t>(st.st_size);
    }
    std::size_t used = 0;
    out.resize(expected + 1);
    while (true) {
      if (used == out.size()) {
        if (out.size() > limit) return fail(too_large(limit));
        out.resize(std::min(out.size() * 2, limit + 1));
      }
      ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_os_error());
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
      if (used > limit) return fail(too_large(limit));
    }
    out.resize(used);
    return out;
  } catch (const std::bad_alloc&) {
    return fail(os_error_text(ENOMEM));
  }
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

Result<void> write_in_place(const std::string& path, std::string_view data) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail(last_os_error());
  if (auto r = write_all(fd.get(), data); !r) return r;
  if (fd.close() != 0) return fail(last_os_error());
  return {};
}

// The file a write to `path` lands in: symlinks resolved. Empty when the write should go
// through `path` itself (a dangling link, or a path that cannot be resolved).
std::string replacement_target(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved)) return resolved;
  struct stat st {};
  if (errno == ENOENT && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return path;
  return {};
}

std::atomic<unsigned> temp_counter{0};

}  // namespace

Result<std::string> read_file_text(const std::string& path, std::size_t limit) {
  return read_whole<std::string>(path, limit);
}

Result<Bytes> read_file_bytes(const std::string& path, std::size_t limit) { return read_whole<Bytes>(path, limit); }

Result<std::string> read_file_head(const std::string& path, std::size_t count) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(last_os_error());
  std::string out(count, '\0');
  std::size_t used = 0;
  while (used < count) {
    ssize_t n = ::read(fd.get(), out.data() + used, count - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

Result<void> write_file_replacing(const std::string& path, std::string_view data) {
  std::string target = replacement_target(path);
  if (target.empty()) return write_in_place(path, data);

  struct stat old {};
  bool existed = ::stat(target.c_str(), &old) == 0;
  if (existed && (!S_ISREG(old.st_mode) || old.st_nlink > 1)) return write_in_place(path, data);

  std::size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);

  std::string temp;
  int raw_fd = -1;
  for (int attempt = 0; attempt < 16 && raw_fd < 0; ++attempt) {
    temp = fmt::format("{}.{}.{}-{}.tmp", folder, name, ::getpid(), temp_counter.fetch_add(1));
    raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw_fd < 0 && errno != EEXIST) break;
  }
  if (raw_fd < 0) return write_in_place(path, data);
  FileDescriptor fd(raw_fd);

  auto discard = [&] { ::unlink(temp.c_str()); };
  if (existed) {
    bool owner_kept =
        (old.st_uid == ::geteuid() && old.st_gid == ::getegid()) || ::fchown(fd.get(), old.st_uid, old.st_gid) == 0;
    if (!owner_kept || ::fchmod(fd.get(), old.st_mode & 07777) != 0) {
      fd.close();
      discard();
      return write_in_place(path, data);
    }
  }
  if (auto r = write_all(fd.get(), data); !r) {
    discard();
    return r;
  }
  if (::fsync(fd.get()) != 0 || fd.close() != 0) {
    std::string cause = last_os_error();
    discard();
    return fail(cause);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    std::string cause = last_os_error();
    discard();
    return fail(cause);
  }
  return {};
}

}  // namespace orbin::platform
