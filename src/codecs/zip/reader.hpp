#pragma once
// A ZIP archive reader: the central directory (with ZIP64) and bounded, CRC-checked entry
// streams. Errors are "invalid Zip archive: {}", "unsupported Zip archive: {}", a codec's
// description, or the OS cause of a failed read.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/zip/codecs.hpp"
#include "core/byte_io.hpp"
#include "core/bytes.hpp"
#include "core/result.hpp"

namespace orbin::zip {

inline constexpr std::string_view kEntryNotFound = "specified file not found in archive";

struct EntryInfo {
  std::string name;  // UTF-8 when general-purpose bit 11 is set, else decoded from CP437
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;  // from the start of the file

  bool is_dir() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }
  bool is_encrypted() const { return flags & 1; }
  // The Unix mode bits, for an entry made on Unix.
  std::optional<std::uint32_t> unix_mode() const;
};

// The data of one entry, decoded. Never yields more than the declared size; at the end the
// count and the CRC-32 are checked.
class EntryReader {
 public:
  EntryReader(std::unique_ptr<Decoder> decoder, std::uint64_t size, std::uint32_t crc32);
  // Writes up to out.size() bytes; 0 once all data has been read and checked. After an
  // error every call answers it again.
  Result<std::size_t> read(std::span<std::uint8_t> out);
  // Reads everything that is left.
  Result<Bytes> read_all();

 private:
  std::unique_ptr<Decoder> decoder_;
  std::uint64_t declared_;
  std::uint32_t expected_crc_;
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  bool finished_ = false;
  std::string failure_;
};

class Reader {
 public:
  // Reads the central directory of the archive held in `source`.
  static Result<Reader> open(std::shared_ptr<const ByteSource> source);

  const std::vector<EntryInfo>& entries() const { return entries_; }
  // The index of the entry with exactly this name (the last of several).
  std::optional<std::size_t> find(std::string_view name) const;
  // Checks the local header, encryption and method, then starts the entry's decoder.
  Result<EntryReader> open_entry(std::size_t index) const;

 private:
  explicit Reader(std::shared_ptr<const ByteSource> source) : source_(std::move(source)) {}

  std::shared_ptr<const ByteSource> source_;
  std::vector<EntryInfo> entries_;
};

}  // namespace orbin::zip
