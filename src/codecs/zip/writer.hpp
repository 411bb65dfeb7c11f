#pragma once
// A ZIP archive writer: entries are compressed while they are written, and each local header
// is completed in place afterwards, so the output must take writes at earlier offsets. Entry data over
// 4 GiB - 1 is refused; the archive itself may grow past 4 GiB (ZIP64 end records).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codecs/zip/codecs.hpp"
#include "core/byte_io.hpp"
#include "core/bytes.hpp"
#include "core/result.hpp"

namespace orbin::zip {

inline constexpr std::string_view kLargeFileRefused = "Large file option has not been set";

// MS-DOS date and time fields (two-second resolution); times before 1980 become 1980-01-01.
struct DosTime {
  std::uint16_t time = 0;
  std::uint16_t date = (1 << 5) | 1;
  static DosTime from(std::chrono::system_clock::time_point utc);
};

struct EntryOptions {
  std::uint16_t method = kDeflate;
  int level = 6;
  std::uint32_t unix_mode = 0100644;
  DosTime time;
};

class Writer {
 public:
  // `sink` is empty (an empty file open for writing).
  explicit Writer(std::unique_ptr<ByteSink> sink);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // Finishes the archive with what was written, as `finish` would, ignoring its errors.
  ~Writer();

  // Ends the current entry and starts a file entry.
  Result<void> start_file(const std::string& name, const EntryOptions& options);
  // Adds to the current file entry.
  Result<void> write(std::span<const std::uint8_t> data);
  // Ends the current entry and adds a folder entry, stored and empty; a "/" is added to the
  // name when it has none.
  Result<void> add_directory(const std::string& name, const EntryOptions& options);
  // Ends the current entry and writes the central directory and the end records.
  Result<void> finish();

 private:
  struct Entry;
  struct Current;

  Result<void> begin_entry(const std::string& name, const EntryOptions& options, std::uint16_t method);
  Result<void> end_entry();
  Result<void> flush();
  Result<void> emit(std::span<const std::uint8_t> bytes);
  // Overwrites bytes already emitted, in the buffer or in the file.
  Result<void> patch(std::uint64_t at, std::span<const std::uint8_t> bytes);

  std::unique_ptr<ByteSink> sink_;
  std::uint64_t offset_ = 0;  // bytes written or buffered so far
  Bytes buffer_;
  std::vector<Entry> entries_;
  std::unique_ptr<Current> current_;
  bool finished_ = false;
};

}  // namespace orbin::zip
