#pragma once
// Whole-file reads into a buffer that is reused from file to file, so that reading many files
// costs no allocation per file.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/fd.hpp"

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

// Reads a file in pieces that end where a line ends, into a buffer kept from file to file: a
// search piece by piece finds what a search of the whole text finds, while only one piece (or
// the longest line) is held in memory instead of the whole file.
class LineChunkReader {
 public:
  // Starts on the file at `path`. False when it cannot be opened or holds more than `max_size`
  // bytes (a size that cannot be learned is not held to it).
  bool open(const std::string& path, std::uint64_t max_size);
  // The next piece: whole lines, or at the end of the file what follows the last line feed.
  // Empty once the file is read; none on a read error.
  std::optional<std::string_view> next();
  // Where the last piece began in the file.
  std::uint64_t piece_offset() const { return piece_offset_; }
  // Reads the file's bytes at `offset` again into `out`, filling it unless the file ends first;
  // the pieces go on as before. The count read, or none on a read error.
  std::optional<std::size_t> read_again(std::uint64_t offset, std::span<char> out) const;
  // Closes the file; a buffer grown for a long line goes back to the system.
  void close();

 private:
  static constexpr std::size_t kPieceBytes = 256 * 1024;
  std::string_view hand_out();  // the piece [0, begin_)
  UniqueFd fd_;
  bool at_end_ = false;
  std::uint64_t piece_offset_ = 0, handed_out_ = 0;
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0, end_ = 0;  // the bytes read and not yet handed out
};

}  // namespace orbin::platform
