#include "platform/file_buffer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orbin::platform {

namespace {
constexpr std::size_t kMinimumCapacity = 64 * 1024;
constexpr std::size_t kKeptCapacity = 16 * 1024 * 1024;
}  // namespace

bool FileBuffer::fill_file(const std::string& path, std::uint64_t max_size) {
  length_ = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  std::size_t size_hint = 0;
  if (::fstat(fd, &st) == 0) {
    if (static_cast<std::uint64_t>(st.st_size) > max_size) {
      ::close(fd);
      return false;
    }
    size_hint = static_cast<std::size_t>(st.st_size);
  }
  bool read = fill(fd, size_hint);
  ::close(fd);
  return read;
}

bool FileBuffer::fill(int fd, std::size_t size_hint) {
  length_ = 0;
  // One byte more than expected, so that the end is seen without growing.
  reserve(size_hint + 1);
  for (;;) {
    if (length_ == capacity_) reserve(capacity_ * 2);
    ssize_t n = ::read(fd, data_.get() + length_, capacity_ - length_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    length_ += static_cast<std::size_t>(n);
  }
}

void FileBuffer::trim() {
  if (capacity_ > kKeptCapacity) {
    data_.reset();
    capacity_ = length_ = 0;
  }
}

void FileBuffer::reserve(std::size_t wanted) {
  if (wanted <= capacity_) return;
  wanted = std::max(wanted, kMinimumCapacity);
  std::unique_ptr<char[]> grown(new char[wanted]);
  if (length_) std::memcpy(grown.get(), data_.get(), length_);
  data_ = std::move(grown);
  capacity_ = wanted;
}

}  // namespace orbin::platform
