#pragma once
// Whole-file reads into a buffer that is reused from file to file, so that reading many files
// costs no allocation per file.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace orbin::platform {

class FileBuffer {
 public:
  // Reads `fd` from its current offset to the end; `size_hint` is the expected length. False
  // on a read error (the errno is kept).
  bool fill(int fd, std::size_t size_hint);
  // Reads the whole file at `path`. False when it cannot be opened or read, or holds more than
  // `max_size` bytes (a size that cannot be learned is not held to it).
  bool fill_file(const std::string& path, std::uint64_t max_size = UINT64_MAX);
  std::string_view view() const { return {data_.get(), length_}; }
  // Gives a large buffer back to the system; small ones are kept for the next file.
  void trim();

 private:
  void reserve(std::size_t wanted);
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t length_ = 0;
};

}  // namespace orbin::platform
