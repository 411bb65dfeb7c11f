/*
 * Reads files into memory that is reused from one file to the next. FileBuffer takes a file whole,
 * while LineChunkReader cuts it into pieces that end at a line feed and carries the unfinished
 * line over to the next piece.
 */
#include "platform/file_buffer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/file_io.hpp"

namespace orbin::platform {

namespace {
constexpr std::size_t kMinimumCapacity = 64 * 1024;
// A buffer above this size is given back by trim; smaller ones stay for the next file.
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
    // A full buffer must grow before reading: a read with no room returns 0, just like the end of
    // the file. This also serves files whose reported size is too small.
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

// Grows only, and carries over just the length_ bytes already read.
void FileBuffer::reserve(std::size_t wanted) {
  if (wanted <= capacity_) return;
  wanted = std::max(wanted, kMinimumCapacity);
  std::unique_ptr<char[]> grown(new char[wanted]);
  if (length_) std::memcpy(grown.get(), data_.get(), length_);
  data_ = std::move(grown);
  capacity_ = wanted;
}

bool LineChunkReader::open(const std::string& path, std::uint64_t max_size) {
  close();
  fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd_) return false;
  struct stat st;
  if (::fstat(fd_.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > max_size) {
    fd_.reset();
    return false;
  }
  if (capacity_ < kPieceBytes) {
    data_.reset(new char[kPieceBytes]);
    capacity_ = kPieceBytes;
  }
  return true;
}

// Bytes before begin_ were handed out by the last call, and those from begin_ to end_ are still
// owed. Moving them overwrites the earlier piece, so its view is good only until this call. An
// empty piece means the end; none means a read error.
std::optional<std::string_view> LineChunkReader::next() {
  // What followed the last line feed starts the next piece.
  std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  std::size_t searched = 0;  // the bytes before it hold no line feed
  while (!at_end_) {
    if (end_ == capacity_) {  // a line longer than the buffer
      std::unique_ptr<char[]> grown(new char[capacity_ * 2]);
      std::memcpy(grown.get(), data_.get(), end_);
      data_ = std::move(grown);
      capacity_ *= 2;
    }
    ssize_t n = ::read(fd_.get(), data_.get() + end_, capacity_ - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) {
      at_end_ = true;
      break;
    }
    end_ += static_cast<std::size_t>(n);
    if (end_ < capacity_) continue;  // fill the buffer before cutting it
    // Cuts after the last line feed: a full buffer ending in "ab\ncd" hands out up to and
    // including the line feed and keeps "cd".
    if (const void* nl = ::memrchr(data_.get() + searched, '\n', end_ - searched)) {
      begin_ = static_cast<std::size_t>(static_cast<const char*>(nl) - data_.get()) + 1;
      return hand_out();
    }
    // No line feed so far, so the buffer is doubled next and only the new bytes are searched.
    searched = end_;
  }
  // At the end of the file everything left goes out, with or without a final line feed.
  begin_ = end_;
  return hand_out();
}

// Pieces follow each other without gaps, so the running total before this one is its offset in the
// file.
std::string_view LineChunkReader::hand_out() {
  piece_offset_ = handed_out_;
  handed_out_ += begin_;
  return {data_.get(), begin_};
}

std::optional<std::size_t> LineChunkReader::read_again(std::uint64_t offset, std::span<char> out) const {
  auto n = pread_full(fd_.get(), std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()), offset);
  if (!n) return std::nullopt;
  return *n;
}

void LineChunkReader::close() {
  fd_.reset();
  at_end_ = false;
  begin_ = end_ = 0;
  piece_offset_ = handed_out_ = 0;
  // Only a buffer grown for a long line is released; one of the usual size waits for the next
  // open.
  if (capacity_ > kPieceBytes) {
    data_.reset();
    capacity_ = 0;
  }
}

}  // namespace orbin::platform
