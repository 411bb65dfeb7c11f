/*
 * Wraps raw DEFLATE data in gzip headers and trailers, and unwraps it again. Compression writes
 * the fixed header, runs zlib over the data, then appends checksum and length. Decompression
 * repeats three steps for each member: parse the header, inflate the body, compare the trailer.
 * The members share one output buffer and a running `produced` count, which is the real length
 * until the buffer is cut at the end.
 */
#include "codecs/gzip.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace orbin::gzip {
namespace {

constexpr std::uint8_t kHeader[10] = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xff};
constexpr std::uint8_t kFlagHeaderCrc = 0x02, kFlagExtra = 0x04, kFlagName = 0x08, kFlagComment = 0x10;

constexpr std::string_view kEndOfInput = "unexpected end of file";
constexpr std::string_view kBadHeader = "invalid gzip header";
constexpr std::string_view kBadChecksum = "corrupt gzip stream does not have a matching checksum";
constexpr std::string_view kCorruptDeflate = "corrupt deflate stream";

// zlib counts in uInt; feed and drain in pieces no larger than that.
constexpr std::size_t kMaxChunk = std::numeric_limits<uInt>::max();

// Assembled byte by byte, so the result does not depend on the host's byte order or on alignment.
std::uint32_t read_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void append_le32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// zlib sets `msg` only for some failures; zError supplies a general text for the rest.
std::string zlib_cause(const z_stream& s, int code) {
  if (s.msg) return s.msg;
  return zError(code);
}

// Where the DEFLATE data starts, or the cause.
Result<std::size_t> parse_header(std::span<const std::uint8_t> in) {
  if (in.size() < 10) return fail(std::string(kEndOfInput));
  if (in[0] != 0x1f || in[1] != 0x8b || in[2] != 8) return fail(std::string(kBadHeader));
  const std::uint8_t flags = in[3];
  std::size_t pos = 10;
  // The optional fields have no offsets of their own and follow in a fixed order: extra, name,
  // comment, header checksum. Each must be skipped before the next can be found.
  if (flags & kFlagExtra) {
    if (in.size() < pos + 2) return fail(std::string(kEndOfInput));
    const std::size_t xlen = in[pos] | (in[pos + 1] << 8);
    pos += 2;
    // Comparing with what is left, after `pos` is known to be in range, avoids any wrap in the
    // subtraction.
    if (in.size() - pos < xlen) return fail(std::string(kEndOfInput));
    pos += xlen;
  }
  for (std::uint8_t flag : {kFlagName, kFlagComment}) {
    if (!(flags & flag)) continue;
    auto end = std::find(in.begin() + pos, in.end(), 0);
    if (end == in.end()) return fail(std::string(kEndOfInput));
    // Steps past the terminating zero byte as well.
    pos = static_cast<std::size_t>(end - in.begin()) + 1;
  }
  if (flags & kFlagHeaderCrc) {
    if (in.size() < pos + 2) return fail(std::string(kEndOfInput));
    // The header checksum covers every header byte before it, and only the low 16 bits of the
    // CRC-32 are stored.
    const std::uint32_t crc = crc32(0, in.data(), static_cast<uInt>(pos));
    if ((crc & 0xffff) != static_cast<std::uint32_t>(in[pos] | (in[pos + 1] << 8)))
      return fail(std::string(kBadChecksum));
    pos += 2;
  }
  return pos;
}

// The raw DEFLATE data of one member, decoded into `out` from `produced` on, which it moves
// on, until `limit` bytes are produced. `out` is room that grows by doubling and is only cut
// to `produced` by the caller, so a long series of members fills each byte of room once.
// Answers the count of input bytes consumed when the DEFLATE stream ended, or nothing when
// the limit was reached first.
Result<std::optional<std::size_t>> inflate_raw(std::span<const std::uint8_t> in, Bytes& out, std::size_t& produced,
                                               std::size_t limit) {
  z_stream s{};
  // Negative window bits select raw DEFLATE with a 32 KiB window; zlib then neither expects nor
  // checks a wrapper, which is done here instead.
  if (int rc = inflateInit2(&s, -15); rc != Z_OK) return fail(zlib_cause(s, rc));
  // Releases zlib's state on every way out below.
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&s};

  std::size_t in_pos = 0;
  // Only the first member sizes the buffer: four times its input, at least 64 KiB, at most the
  // limit. A 1000-byte input starts with 65536 bytes.
  if (out.empty()) out.resize(std::min(limit, std::max<std::size_t>(in.size() * 4, 1 << 16)));
  for (;;) {
    // Growing before the call ensures that inflate has room to write. The pointers are set again
    // on each round because a resize may move the buffer.
    if (produced == out.size()) {
      if (out.size() >= limit) return std::optional<std::size_t>{};
      out.resize(std::min(limit, out.size() * 2));
    }
    s.next_in = const_cast<Bytef*>(in.data() + in_pos);
    s.avail_in = static_cast<uInt>(std::min(kMaxChunk, in.size() - in_pos));
    s.next_out = out.data() + produced;
    s.avail_out = static_cast<uInt>(std::min(kMaxChunk, out.size() - produced));
    const uInt avail_in = s.avail_in, avail_out = s.avail_out;
    int rc = inflate(&s, Z_NO_FLUSH);
    in_pos += avail_in - s.avail_in;
    produced += avail_out - s.avail_out;
    if (rc == Z_STREAM_END) return std::optional<std::size_t>(in_pos);
    if (rc == Z_DATA_ERROR) return fail(std::string(kCorruptDeflate));
    // Z_BUF_ERROR means no progress. With output room left and no input left, the data is
    // truncated; otherwise the next round brings more room or input.
    if (rc == Z_BUF_ERROR && in_pos == in.size() && s.avail_out != 0) return fail(std::string(kEndOfInput));
    if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(zlib_cause(s, rc));
  }
}

std::uint32_t crc_of(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0;
  // Each piece continues from the CRC of the one before, which equals one pass over all bytes.
  for (std::size_t i = 0; i < bytes.size(); i += kMaxChunk)
    crc = crc32(crc, bytes.data() + i, static_cast<uInt>(std::min(kMaxChunk, bytes.size() - i)));
  return crc;
}

Error compression_failed(const z_stream& s, int rc) {
  return fail(fmt::format("Compression error: {}", zlib_cause(s, rc)));
}

bool starts_member(std::span<const std::uint8_t> in) { return in.size() >= 2 && in[0] == 0x1f && in[1] == 0x8b; }

}  // namespace

Result<Bytes> gzip_bytes(std::span<const std::uint8_t> data) {
  z_stream s{};
  // Raw DEFLATE again, because the gzip header and trailer are written by hand around it.
  if (int rc = deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); rc != Z_OK)
    return compression_failed(s, rc);
  struct End {
    z_stream* s;
    ~End() { deflateEnd(s); }
  } end{&s};

  Bytes out(std::begin(kHeader), std::end(kHeader));
  // deflateBound covers the whole output, so the buffer never has to grow.
  out.resize(sizeof kHeader + deflateBound(&s, data.size()) + 16);
  std::size_t out_pos = sizeof kHeader, in_pos = 0;
  // Offers zlib the next stretch of input and room, then advances both positions by what it used.
  // Callers judge the return code.
  const auto step = [&](int flush) {
    s.next_in = const_cast<Bytef*>(data.data() + in_pos);
    s.avail_in = static_cast<uInt>(std::min(kMaxChunk, data.size() - in_pos));
    s.next_out = out.data() + out_pos;
    s.avail_out = static_cast<uInt>(std::min(kMaxChunk, out.size() - out_pos));
    const uInt avail_in = s.avail_in, avail_out = s.avail_out;
    int rc = deflate(&s, flush);
    in_pos += avail_in - s.avail_in;
    out_pos += avail_out - s.avail_out;
    return rc;
  };
  while (in_pos < data.size()) {
    int rc = step(Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_BUF_ERROR) return compression_failed(s, rc);
  }
  // Finishing can take several calls, since one call may run out of room; only Z_STREAM_END says
  // that the last block is written.
  for (;;) {
    int rc = step(Z_FINISH);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(fmt::format("Compression finish error: {}", zlib_cause(s, rc)));
    if (out_pos == out.size()) out.resize(out.size() * 2);
  }
  out.resize(out_pos);

  append_le32(out, crc_of(data));
  // The format stores the length modulo 2^32, and the cast does that reduction.
  append_le32(out, static_cast<std::uint32_t>(data.size()));
  return out;
}

Result<Bytes> gunzip_bytes(std::span<const std::uint8_t> data) {
  const auto decompression_error = [](std::string_view cause) {
    return fail(fmt::format("Decompression error: {}", cause));
  };
  Bytes out;
  std::size_t produced = 0, pos = 0;
  // The first pass runs unconditionally, so empty input fails in parse_header instead of giving
  // empty output.
  do {
    const auto member = data.subspan(pos);
    auto start = parse_header(member);
    if (!start) return decompression_error(start.error());
    const std::size_t member_start = produced;
    // One byte above the bound lets output of exactly 104857600 bytes reach its stream end, while
    // a longer one shows itself by producing the extra byte.
    auto consumed = inflate_raw(member.subspan(*start), out, produced, kMaxDecompressed + 1);
    if (!consumed) return decompression_error(consumed.error());
    if (!*consumed || produced > kMaxDecompressed) return fail("Decompressed data exceeds 100 MB limit");

    const std::size_t trailer = *start + **consumed;
    // The subtraction cannot wrap, as the header and consumed bytes both lie within `member`.
    if (member.size() - trailer < 8) return decompression_error(kEndOfInput);
    // Taken only after inflating, because growth may have moved the buffer. It covers this member
    // alone, as each trailer describes its own output.
    const auto decoded = std::span<const std::uint8_t>(out).subspan(member_start, produced - member_start);
    if (read_le32(member.data() + trailer) != crc_of(decoded) ||
        read_le32(member.data() + trailer + 4) != static_cast<std::uint32_t>(decoded.size()))
      return decompression_error(kBadChecksum);
    pos += trailer + 8;
  } while (starts_member(data.subspan(pos)));
  // Drops the unused room behind the last member.
  out.resize(produced);
  return out;
}

}  // namespace orbin::gzip
