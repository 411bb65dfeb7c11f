/*
 * Builds a ZIP archive front to back through one output buffer. A file entry begins with a local
 * header whose CRC and sizes are zero; writes then add compressed data, and ending the entry goes
 * back to fill those fields in. The entry list kept along the way becomes the central directory
 * when the archive is finished. The running offset counts buffered as well as written bytes, and
 * the header positions and the choice of ZIP64 records rest on it.
 */
#include "codecs/zip/writer.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <limits>

#include "codecs/zip/format.hpp"

namespace orbin::zip {
namespace {

constexpr std::uint64_t kMax32 = 0xFFFFFFFF;
// High byte 3 names Unix as the host, so readers look for mode bits in the upper half of the
// external attributes; low byte 63 is format version 6.3.
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 63;
constexpr std::uint16_t kUtf8Flag = 1 << 11;
constexpr std::size_t kFlushSize = 1 << 20;
constexpr std::size_t kMaxPiece = 1u << 30;
constexpr std::string_view kNameTooLong = "file name too long";

class Le {
 public:
  Le& u16(std::uint16_t v) { return put(v, 2); }
  Le& u32(std::uint32_t v) { return put(v, 4); }
  Le& u64(std::uint64_t v) { return put(v, 8); }
  Le& bytes(std::string_view s) {
    out.insert(out.end(), s.begin(), s.end());
    return *this;
  }
  Bytes out;

 private:
  Le& put(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
};

// Versions are ten times the ZIP specification's number: 46 means 4.6.
std::uint16_t version_needed(std::uint16_t method) {
  switch (method) {
    case kBzip2:
      return 46;
    case kLzma:
    case kZstd:
    case kXz:
      return 63;
    default:
      return 20;
  }
}

bool is_ascii(std::string_view s) {
  // The cast matters where char is signed: byte 0xC3 would be negative there and pass as ASCII.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

DosTime DosTime::from(std::chrono::system_clock::time_point utc) {
  const std::time_t t = std::chrono::system_clock::to_time_t(utc);
  std::tm tm{};
  if (!::gmtime_r(&t, &tm) || tm.tm_year < 80) return DosTime{};
  DosTime d;
  // 13:45:31 gives 13 << 11 | 45 << 5 | 15 = 28079. The year field below has seven bits counted
  // from 1980, so years after 2107 are held at 127 to stay inside it.
  d.time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  d.date = static_cast<std::uint16_t>(((std::min(tm.tm_year, 207) - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return d;
}

struct Writer::Entry {
  std::string name;
  std::uint16_t flags = 0, method = 0;
  DosTime time;
  std::uint32_t crc = 0, external = 0;
  std::uint64_t compressed = 0, uncompressed = 0, offset = 0;
};

struct Writer::Current {
  std::unique_ptr<Encoder> encoder;
  Bytes pending;
};

Writer::Writer(std::unique_ptr<ByteSink> sink) : sink_(std::move(sink)) {}

Writer::~Writer() {
  // A destructor has nobody to tell; callers that care call finish() themselves.
  if (!finished_) (void)finish();
}

Result<void> Writer::flush() {
  if (buffer_.empty()) return {};
  auto r = sink_->write(buffer_);
  buffer_.clear();
  return r;
}

Result<void> Writer::emit(std::span<const std::uint8_t> bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  offset_ += bytes.size();
  if (buffer_.size() >= kFlushSize) return flush();
  return {};
}

Result<void> Writer::patch(std::uint64_t at, std::span<const std::uint8_t> bytes) {
  const std::uint64_t buffered_from = offset_ - buffer_.size();
  // With offset_ at 5000 and 2000 bytes buffered, the buffer begins at 3000: a patch at 3514 goes
  // to index 514, one at 1014 to the sink. A patch must lie wholly on one side, which holds
  // because a header enters the buffer in one emit and flush empties all of it.
  if (at >= buffered_from) {
    std::copy(bytes.begin(), bytes.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(at - buffered_from));
    return {};
  }
  return sink_->write_at(bytes, at);
}

Result<void> Writer::begin_entry(const std::string& name, const EntryOptions& options, std::uint16_t method) {
  if (auto r = end_entry(); !r) return r;
  Entry e;
  e.name = name;
  e.flags = is_ascii(name) ? 0 : kUtf8Flag;
  e.method = method;
  e.time = options.time;
  e.external = options.unix_mode << 16;
  e.offset = offset_;
  Le h;
  h.u32(kLocalHeaderSig).u16(version_needed(method)).u16(e.flags).u16(method).u16(e.time.time).u16(e.time.date);
  h.u32(0).u32(0).u32(0);  // CRC-32 and sizes, completed when the entry ends
  h.u16(static_cast<std::uint16_t>(name.size())).u16(0).bytes(name);
  entries_.push_back(std::move(e));
  return emit(h.out);
}

Result<void> Writer::start_file(const std::string& name, const EntryOptions& options) {
  if (name.size() > 0xFFFF) return fail(std::string(kNameTooLong));
  // Made before the previous entry is ended, so a method that has no encoder leaves the archive as
  // it was.
  auto encoder = make_encoder(options.method, options.level);
  if (!encoder) return fail(encoder.error());
  if (auto r = begin_entry(name, options, options.method); !r) return r;
  current_ = std::make_unique<Current>(Current{std::move(*encoder), {}});
  return {};
}

Result<void> Writer::write(std::span<const std::uint8_t> data) {
  if (!current_) return fail("no file entry is open");
  Entry& e = entries_.back();
  if (e.uncompressed + data.size() > kMax32) return fail(std::string(kLargeFileRefused));
  // zlib takes the length as a uInt, so large input is fed in pieces that fit.
  for (std::size_t i = 0; i < data.size(); i += kMaxPiece)
    e.crc = static_cast<std::uint32_t>(
        ::crc32(e.crc, data.data() + i, static_cast<uInt>(std::min(kMaxPiece, data.size() - i))));
  e.uncompressed += data.size();
  Bytes& pending = current_->pending;
  pending.clear();
  if (auto r = current_->encoder->write(data, pending); !r) return r;
  e.compressed += pending.size();
  if (e.compressed > kMax32) return fail(std::string(kLargeFileRefused));
  return emit(pending);
}

Result<void> Writer::end_entry() {
  if (!current_) return {};
  // Taken out first, so a failure below leaves no open entry for a later call to end again.
  auto current = std::move(current_);
  Entry& e = entries_.back();
  Bytes& pending = current->pending;
  pending.clear();
  if (auto r = current->encoder->finish(pending); !r) return r;
  e.compressed += pending.size();
  if (e.compressed > kMax32) return fail(std::string(kLargeFileRefused));
  if (auto r = emit(pending); !r) return r;
  Le fields;
  fields.u32(e.crc).u32(static_cast<std::uint32_t>(e.compressed)).u32(static_cast<std::uint32_t>(e.uncompressed));
  // The CRC follows the signature and five 16-bit fields: 4 + 5 * 2 = 14.
  return patch(e.offset + 14, fields.out);
}

Result<void> Writer::add_directory(const std::string& name, const EntryOptions& options) {
  std::string dir_name = name;
  if (dir_name.empty() || dir_name.back() != '/') dir_name += '/';
  if (dir_name.size() > 0xFFFF) return fail(std::string(kNameTooLong));
  return begin_entry(dir_name, options, kStored);
}

Result<void> Writer::finish() {
  if (finished_) return {};
  // Set before the work, so the destructor does not repeat a finish that failed.
  finished_ = true;
  if (auto r = end_entry(); !r) return r;

  const std::uint64_t dir_start = offset_;
  for (const Entry& e : entries_) {
    // 0xFFFFFFFF in the 32-bit offset field means "look in the ZIP64 extra field", so an offset
    // equal to it needs the extra too.
    const bool far = e.offset >= kMax32;
    Le extra;
    if (far) extra.u16(0x0001).u16(8).u64(e.offset);
    Le h;
    h.u32(kCentralHeaderSig).u16(kMadeByUnix).u16(far ? 45 : version_needed(e.method)).u16(e.flags).u16(e.method);
    h.u16(e.time.time).u16(e.time.date).u32(e.crc);
    h.u32(static_cast<std::uint32_t>(e.compressed)).u32(static_cast<std::uint32_t>(e.uncompressed));
    h.u16(static_cast<std::uint16_t>(e.name.size())).u16(static_cast<std::uint16_t>(extra.out.size())).u16(0);
    h.u16(0).u16(0).u32(e.external).u32(far ? kMax32 : static_cast<std::uint32_t>(e.offset));
    h.bytes(e.name);
    h.out.insert(h.out.end(), extra.out.begin(), extra.out.end());
    if (auto r = emit(h.out); !r) return r;
  }
  const std::uint64_t dir_size = offset_ - dir_start;
  const std::uint64_t count = entries_.size();
  // These limits are marks as well, so exactly 65535 entries already need the ZIP64 records.
  const bool zip64 = count >= 0xFFFF || dir_start >= kMax32 || dir_size >= kMax32;
  Le end;
  if (zip64) {
    const std::uint64_t record_at = offset_;
    // The 44 counts the bytes after the size field: 2 + 2 + 4 + 4 + 4 * 8.
    end.u32(kZip64EndSig).u64(44).u16(kMadeByUnix).u16(45).u32(0).u32(0).u64(count).u64(count);
    end.u64(dir_size).u64(dir_start);
    end.u32(kZip64LocatorSig).u32(0).u64(record_at).u32(1);
  }
  const auto clamp16 = [](std::uint64_t v) { return static_cast<std::uint16_t>(std::min<std::uint64_t>(v, 0xFFFF)); };
  const auto clamp32 = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::min(v, kMax32)); };
  // The plain end record comes last in both cases. A value too large for it is clamped to the
  // mark, so 70000 entries are written as 65535.
  end.u32(kEndSig).u16(0).u16(0).u16(clamp16(count)).u16(clamp16(count));
  end.u32(clamp32(dir_size)).u32(clamp32(dir_start)).u16(0);
  if (auto r = emit(end.out); !r) return r;
  return flush();
}

}  // namespace orbin::zip
