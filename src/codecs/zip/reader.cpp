/*
 * Opens a ZIP archive from its end and hands out readers that verify each entry's data.
 * Reader::open() has locate_directory() find the end record, or its ZIP64 counterpart, then parses
 * the central directory into entries whose offsets are already positions in the file. open_entry()
 * follows such an offset to the local header, works out where the data begins and chains a
 * SourceRangeInput, a decoder and an EntryReader. The last compares size and CRC with the
 * directory's values when the decoder reports the end.
 */
#include "codecs/zip/reader.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <limits>

#include "codecs/zip/format.hpp"
#include "text/utf8.hpp"

namespace orbin::zip {
namespace {

// Sizes of the fixed parts only; names, extra fields and comments are counted from their own
// length fields.
constexpr std::size_t kEndSize = 22, kZip64EndSize = 56, kZip64LocatorSize = 20;
constexpr std::size_t kCentralHeaderSize = 46, kLocalHeaderSize = 30;
// The comment length is a 16-bit field, which limits how far back locate_directory() looks.
constexpr std::size_t kMaxCommentSize = 0xFFFF;
constexpr std::size_t kReadPiece = 1 << 16;

Error invalid(std::string_view what) { return fail(fmt::format("invalid Zip archive: {}", what)); }

// Little-endian fields of a byte range; reads past the end give 0 and set `overrun`.
class Fields {
 public:
  explicit Fields(std::span<const std::uint8_t> data) : data_(data) {}
  // Callers may read several fields and test `overrun` once afterwards, as apply_zip64_extra()
  // does. Going from the highest byte down, the bytes 50 4B give 0x4B50.
  std::uint64_t le(std::size_t at, unsigned width) {
    if (at + width > data_.size()) {
      overrun = true;
      return 0;
    }
    std::uint64_t v = 0;
    for (unsigned i = width; i-- > 0;) v = (v << 8) | data_[at + i];
    return v;
  }
  std::uint16_t u16(std::size_t at) { return static_cast<std::uint16_t>(le(at, 2)); }
  std::uint32_t u32(std::size_t at) { return static_cast<std::uint32_t>(le(at, 4)); }
  std::uint64_t u64(std::size_t at) { return le(at, 8); }
  bool overrun = false;

 private:
  std::span<const std::uint8_t> data_;
};

// Code page 437, upper half (the lower half is ASCII).
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// ICU's IBM-437 table swaps three control codes and maps 0xE6 to the Greek mu, so the
// table above is used instead.
std::string decode_cp437(std::span<const std::uint8_t> raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::uint8_t b : raw) {
    if (b < 0x80) {
      out += static_cast<char>(b);
      continue;
    }
    const char16_t c = kCp437High[b - 0x80];
    // The table holds nothing below 0x80, so a character takes two or three bytes of UTF-8. Byte
    // 0x80 is U+00C7 and gives C3 87; byte 0xC4 is U+2500 and gives E2 94 80.
    if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

std::string decode_name(std::span<const std::uint8_t> raw, bool utf8_flag) {
  if (utf8_flag) return utf8::decode_lossy(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  return decode_cp437(raw);
}

// Reads one entry's compressed bytes from the archive in pieces.
class SourceRangeInput : public ChunkInput {
 public:
  // A length of 0 gives an empty buffer, which is never read into because next_chunk() then
  // answers the end at once.
  SourceRangeInput(std::shared_ptr<const ByteSource> source, std::uint64_t offset, std::uint64_t length)
      : source_(std::move(source)),
        offset_(offset),
        left_(length),
        buffer_(std::min<std::uint64_t>(length, kReadPiece)) {}
  // The span points into buffer_, which the next call overwrites, so a chunk must be used up
  // before another is asked for. A short read does no harm, since offset_ and left_ move by the
  // count received. An empty span means the end.
  Result<std::span<const std::uint8_t>> next_chunk() override {
    if (left_ == 0) return std::span<const std::uint8_t>();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffer_.size()));
    auto n = source_->read_at(std::span(buffer_.data(), want), offset_);
    if (!n) return fail(n.error());
    if (*n == 0) {
      left_ = 0;  // the file is shorter than it was: the codec reports the early end
      return std::span<const std::uint8_t>();
    }
    offset_ += *n;
    left_ -= *n;
    return std::span<const std::uint8_t>(buffer_.data(), *n);
  }

 private:
  std::shared_ptr<const ByteSource> source_;
  std::uint64_t offset_, left_;
  std::vector<std::uint8_t> buffer_;
};

// All or nothing: unlike in SourceRangeInput, a short read is an error. The whole length is
// allocated before reading, so callers must bound it first.
Result<std::vector<std::uint8_t>> read_at(const ByteSource& source, std::uint64_t offset, std::size_t length) {
  std::vector<std::uint8_t> out(length);
  auto n = source.read_at(out, offset);
  if (!n) return fail(n.error());
  if (*n != length) return invalid("unexpected end of archive");
  return out;
}

struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;     // where the first central header is, in the file
  std::uint64_t data_base = 0;  // added to every recorded offset (bytes prepended to the archive)
};

// The directory is taken to end where the end record, or the ZIP64 one, begins, and its start is
// counted back from there. The recorded offset only serves to find how far the archive is shifted
// within the file.
Result<Directory> locate_directory(const ByteSource& source) {
  const std::uint64_t file_size = source.size();
  // At most 22 + 65535 = 65557 bytes.
  const std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndSize + kMaxCommentSize));
  if (tail_len < kEndSize) return invalid("could not find the end of the central directory");
  const std::uint64_t tail_start = file_size - tail_len;
  auto tail = read_at(source, tail_start, tail_len);
  if (!tail) return fail(tail.error());
  Fields t(*tail);

  std::optional<std::size_t> end_at;
  // Runs from the last possible position down, so the match nearest the end of the file wins. The
  // signature alone could be other data, so the comment it announces must also fit in the tail;
  // bytes after that comment are allowed.
  for (std::size_t i = tail_len - kEndSize + 1; i-- > 0;) {
    if (t.u32(i) == kEndSig && i + kEndSize + t.u16(i + 20) <= tail_len) {
      end_at = i;
      break;
    }
  }
  if (!end_at) return invalid("could not find the end of the central directory");
  const std::uint64_t end_pos = tail_start + *end_at;
  const std::size_t e = *end_at;

  Directory dir;
  // 16-bit and 32-bit values, all of them replaced below if there is a ZIP64 record.
  std::uint32_t disk = t.u16(e + 4), dir_disk = t.u16(e + 6);
  std::uint64_t disk_entries = t.u16(e + 8);
  dir.entries = t.u16(e + 10);
  dir.size = t.u32(e + 12);
  dir.offset = t.u32(e + 16);
  std::uint64_t dir_end = end_pos;

  // A ZIP64 locator just before the end record points at the ZIP64 end record.
  if (end_pos >= kZip64LocatorSize) {
    auto locator = read_at(source, end_pos - kZip64LocatorSize, kZip64LocatorSize);
    if (!locator) return fail(locator.error());
    Fields l(*locator);
    if (l.u32(0) == kZip64LocatorSig) {
      const std::uint64_t locator_pos = end_pos - kZip64LocatorSize;
      std::uint64_t record_pos = l.u64(8);
      // With bytes prepended to the archive, the record sits right before the locator.
      auto read_record = [&](std::uint64_t at) -> Result<std::vector<std::uint8_t>> {
        // An empty answer means that no whole record fits between `at` and the locator, which lets
        // the caller try elsewhere, while a failed read stays an error. Testing for `at` beyond
        // the locator first keeps the subtraction from wrapping.
        if (at > locator_pos || locator_pos - at < kZip64EndSize) return std::vector<std::uint8_t>();
        return read_at(source, at, kZip64EndSize);
      };
      auto record = read_record(record_pos);
      if (!record) return fail(record.error());
      // The recorded position is tried first. If no record is there, the 56 bytes before the
      // locator are tried, which works when nothing follows the record's fixed fields.
      if (record->empty() || Fields(*record).u32(0) != kZip64EndSig) {
        if (locator_pos < kZip64EndSize) return invalid("could not find the ZIP64 end of the central directory");
        record_pos = locator_pos - kZip64EndSize;
        record = read_record(record_pos);
        if (!record) return fail(record.error());
        if (record->empty() || Fields(*record).u32(0) != kZip64EndSig)
          return invalid("could not find the ZIP64 end of the central directory");
      }
      Fields r(*record);
      disk = r.u32(16);
      dir_disk = r.u32(20);
      disk_entries = r.u64(24);
      dir.entries = r.u64(32);
      dir.size = r.u64(40);
      dir.offset = r.u64(48);
      // The directory now ends at the ZIP64 record, which lies before the locator and the ordinary
      // end record.
      dir_end = record_pos;
    }
  }
  // In a single-disk archive both disk numbers are 0, and the count for this disk equals the
  // total.
  if (disk != 0 || dir_disk != 0 || disk_entries != dir.entries)
    return fail("unsupported Zip archive: archives spanning several disks are not supported");
  if (dir.size > dir_end) return invalid("the central directory does not fit in the archive");
  // With the end record at 350, a size of 50 and a recorded offset of 200, the directory starts at
  // 300, so 100 bytes were prepended and data_base is 100.
  const std::uint64_t actual_offset = dir_end - dir.size;
  if (actual_offset < dir.offset) return invalid("the central directory offset is out of range");
  dir.data_base = actual_offset - dir.offset;
  dir.offset = actual_offset;
  // A header takes at least 46 bytes, so 460 bytes hold no more than 10 entries. This also bounds
  // the reserve() in Reader::open().
  if (dir.entries > dir.size / kCentralHeaderSize) return invalid("the entry count does not fit the central directory");
  return dir;
}

// Replaces the 0xFFFFFFFF placeholders from the ZIP64 extended information field, whose
// values are present only for the placeholders, in the order sizes (uncompressed,
// compressed), then offset.
Result<void> apply_zip64_extra(std::span<const std::uint8_t> extra, EntryInfo& e, bool usize_ph, bool csize_ph,
                               bool offset_ph) {
  Fields x(extra);
  // Each field is a 2-byte id, a 2-byte length and then its data. One that runs past the end stops
  // the walk without an error, as if the list ended there.
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint16_t id = x.u16(at), len = x.u16(at + 2);
    if (at + 4 + len > extra.size()) break;
    if (id == 0x0001) {
      Fields z(extra.subspan(at + 4, len));
      std::size_t pos = 0;
      // `pos` moves only for values that are present. If just the compressed size and the offset
      // are placeholders, they are read at 0 and 8, and the field needs 16 bytes.
      if (usize_ph) e.uncompressed_size = z.u64(pos), pos += 8;
      if (csize_ph) e.compressed_size = z.u64(pos), pos += 8;
      if (offset_ph) e.local_header_offset = z.u64(pos), pos += 8;
      // Missing values were read as 0 and are already in `e`, so the entry must not be used.
      if (z.overrun) return invalid("ZIP64 extra field is too short");
      return {};
    }
    at += 4 + len;
  }
  // Without the field a placeholder stands as the 32-bit value it is.
  return {};
}

}  // namespace

// The high byte of version_made_by names the host system, 3 being Unix, where the upper half of
// the attributes is the file mode: 0x81A40000 gives 0x81A4, octal 100644, a regular file with
// rw-r--r--.
std::optional<std::uint32_t> EntryInfo::unix_mode() const {
  if ((version_made_by >> 8) != 3) return std::nullopt;
  return external_attributes >> 16;
}

EntryReader::EntryReader(std::unique_ptr<Decoder> decoder, std::uint64_t size, std::uint32_t crc32)
    : decoder_(std::move(decoder)), declared_(size), expected_crc_(crc32) {}

// Size and CRC are compared only when the decoder answers 0, so a caller has to read until it gets
// 0 to know that the data was right. An empty `out` also gives 0, without any check. After a
// failure each call repeats the error.
Result<std::size_t> EntryReader::read(std::span<std::uint8_t> out) {
  if (!failure_.empty()) return fail(failure_);
  if (finished_ || out.empty()) return 0;
  const auto failed = [&](std::string text) {
    failure_ = std::move(text);
    return fail(failure_);
  };
  // One byte beyond the declared size is asked for, to tell data that runs on.
  const std::uint64_t room = declared_ - produced_ + 1;
  // With 10 bytes declared and 10 produced, one byte is still asked for: 0 leads to the final
  // checks, while 1 makes produced_ 11 and fails below.
  auto n = decoder_->read(out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), room))));
  if (!n) return failed(n.error());
  if (*n == 0) {
    // Compared before the CRC, so data that was cut off gets its own message and not a checksum
    // error.
    if (produced_ != declared_) return failed("invalid Zip archive: entry data is shorter than its declared size");
    if (crc_ != expected_crc_) return failed("invalid checksum");
    finished_ = true;
    return 0;
  }
  produced_ += *n;
  if (produced_ > declared_) return failed("invalid Zip archive: entry data is longer than its declared size");
  crc_ = static_cast<std::uint32_t>(::crc32(crc_, out.data(), static_cast<uInt>(*n)));
  return *n;
}

Result<Bytes> EntryReader::read_all() {
  Bytes out;
  constexpr std::size_t kPiece = 1 << 16;
  // The declared size is only a claim of the archive, so at most 64 MiB is reserved ahead; beyond
  // that `out` grows as data really arrives.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared_ - produced_, 1 << 26)));
  for (;;) {
    // `out` grows by a full piece and is then cut back to what was read. The loop succeeds only on
    // a count of 0, so the bytes returned have passed the checks in read().
    const std::size_t start = out.size();
    out.resize(start + kPiece);
    auto n = read(std::span(out.data() + start, kPiece));
    if (!n) return fail(n.error());
    out.resize(start + *n);
    if (*n == 0) return out;
  }
}

Result<Reader> Reader::open(std::shared_ptr<const ByteSource> source) {
  Reader reader(std::move(source));
  auto dir = locate_directory(*reader.source_);
  if (!dir) return fail(dir.error());
  // locate_directory() has made sure that this range ends before the end record, so the allocation
  // cannot exceed the file size.
  auto central = read_at(*reader.source_, dir->offset, static_cast<std::size_t>(dir->size));
  if (!central) return fail(central.error());
  Fields c(*central);

  reader.entries_.reserve(static_cast<std::size_t>(dir->entries));
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < dir->entries; ++i) {
    // With 46 bytes known to be there, the fixed fields below are all in range, and c.overrun
    // needs no test.
    if (at + kCentralHeaderSize > central->size() || c.u32(at) != kCentralHeaderSig)
      return invalid("bad central directory header");
    EntryInfo e;
    e.version_made_by = c.u16(at + 4);
    e.flags = c.u16(at + 8);
    e.method = c.u16(at + 10);
    e.dos_time = c.u16(at + 12);
    e.dos_date = c.u16(at + 14);
    e.crc32 = c.u32(at + 16);
    e.compressed_size = c.u32(at + 20);
    e.uncompressed_size = c.u32(at + 24);
    const std::size_t name_len = c.u16(at + 28), extra_len = c.u16(at + 30), comment_len = c.u16(at + 32);
    e.external_attributes = c.u32(at + 38);
    e.local_header_offset = c.u32(at + 42);
    const std::size_t name_at = at + kCentralHeaderSize;
    // Must come before the subspan() calls, which do not check their bounds.
    if (name_at + name_len + extra_len + comment_len > central->size()) return invalid("bad central directory header");
    const auto bytes = std::span<const std::uint8_t>(*central);
    e.name = decode_name(bytes.subspan(name_at, name_len), e.flags & (1 << 11));
    constexpr std::uint32_t kPlaceholder = 0xFFFFFFFF;
    // The three comparisons are evaluated before the call, so they see the 32-bit fields and not
    // the values that replace them.
    if (auto r = apply_zip64_extra(bytes.subspan(name_at + name_len, extra_len), e, e.uncompressed_size == kPlaceholder,
                                   e.compressed_size == kPlaceholder, e.local_header_offset == kPlaceholder);
        !r)
      return fail(r.error());
    // A ZIP64 offset can be any 64-bit value, and the sum could wrap to a small, plausible one.
    // Whether it lies within the file is tested in open_entry().
    if (e.local_header_offset > std::numeric_limits<std::uint64_t>::max() - dir->data_base)
      return invalid("entry offset is out of range");
    e.local_header_offset += dir->data_base;
    reader.entries_.push_back(std::move(e));
    at = name_at + name_len + extra_len + comment_len;
  }
  return reader;
}

// Searches backwards, so among entries of the same name the last one in the directory wins.
std::optional<std::size_t> Reader::find(std::string_view name) const {
  for (std::size_t i = entries_.size(); i-- > 0;)
    if (entries_[i].name == name) return i;
  return std::nullopt;
}

Result<EntryReader> Reader::open_entry(std::size_t index) const {
  const EntryInfo& e = entries_.at(index);
  const std::uint64_t size = source_->size();
  // The first comparison keeps the subtraction in the second from wrapping.
  if (e.local_header_offset > size || size - e.local_header_offset < kLocalHeaderSize)
    return invalid("entry offset is out of range");
  auto local = read_at(*source_, e.local_header_offset, kLocalHeaderSize);
  if (!local) return fail(local.error());
  Fields l(*local);
  if (l.u32(0) != kLocalHeaderSig) return invalid("bad local file header");
  // Bit 0 of the local flags is tested too, so an entry is refused even if only its local header
  // marks it as encrypted.
  if (e.is_encrypted() || (l.u16(6) & 1)) return fail("unsupported Zip archive: encrypted entries are not supported");
  if (!can_decode(e.method)) return fail(unsupported_method(e.method));
  // The data follows the local header's own name and extra field, whose lengths may differ
  // from the central directory's.
  const std::uint64_t data_at = e.local_header_offset + kLocalHeaderSize + l.u16(26) + l.u16(28);
  if (data_at > size || size - data_at < e.compressed_size)
    return invalid("entry data extends past the end of the archive");
  // Sizes and CRC are the central directory's, since a local header may hold zeros when they were
  // written after the data. The input shares ownership of the source, so an entry can still be
  // read after the Reader is gone.
  auto decoder = make_decoder(e.method, std::make_unique<SourceRangeInput>(source_, data_at, e.compressed_size),
                              e.uncompressed_size);
  if (!decoder) return fail(decoder.error());
  return EntryReader(std::move(*decoder), e.uncompressed_size, e.crc32);
}

}  // namespace orbin::zip
