/*
 * Puts several compression libraries behind one streaming Decoder and one Encoder interface,
 * chosen by Zip method number. Decoders pull compressed pieces from a ChunkInput, mostly through
 * PendingInput, and fill the caller's buffer; encoders append to the caller's byte vector. The two
 * factories at the end create a codec and run its start step where it has one, so a codec that
 * fails to start is never handed out. Library error codes become message texts on the way.
 */
#include "codecs/zip/codecs.hpp"

#include <bzlib.h>
#include <fmt/format.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "codecs/zip/inflate64.hpp"

namespace orbin::zip {
namespace {

constexpr std::string_view kEndOfInput = "unexpected end of file";
constexpr std::string_view kNoMemory = "cannot allocate memory";
// The codec libraries count in 32-bit units; work in pieces no larger than this.
constexpr std::size_t kMaxPiece = 1u << 30;
// Encoders extend the output by this much before a library call and cut off what stayed unused.
constexpr std::size_t kOutputStep = 1 << 16;

// `msg` can be null, in which case zError gives the general text for the code.
std::string zlib_cause(const z_stream& s, int code) { return s.msg ? s.msg : zError(code); }

// LZMA_BUF_ERROR says that no progress was possible; it is reported as input that ended too early.
std::string lzma_cause(lzma_ret code) {
  switch (code) {
    case LZMA_MEM_ERROR:
      return std::string(kNoMemory);
    case LZMA_MEMLIMIT_ERROR:
      return "memory usage limit reached";
    case LZMA_FORMAT_ERROR:
      return "file format not recognized";
    case LZMA_OPTIONS_ERROR:
      return "unsupported options";
    case LZMA_DATA_ERROR:
      return "compressed data is corrupt";
    case LZMA_BUF_ERROR:
      return std::string(kEndOfInput);
    default:
      return fmt::format("lzma error {}", static_cast<int>(code));
  }
}

std::string bzip2_cause(int code) {
  switch (code) {
    case BZ_DATA_ERROR:
      return "bzip2 data is corrupt";
    case BZ_DATA_ERROR_MAGIC:
      return "bzip2 data has a bad signature";
    case BZ_MEM_ERROR:
      return std::string(kNoMemory);
    case BZ_PARAM_ERROR:
      return "bzip2 parameter error";
    default:
      return fmt::format("bzip2 error {}", code);
  }
}

// The input a streaming codec has not taken yet, refilled piece by piece.
class PendingInput {
 public:
  explicit PendingInput(std::unique_ptr<ChunkInput> input) : input_(std::move(input)) {}
  // The unread bytes, refilled when empty; empty at the end of the input.
  Result<std::span<const std::uint8_t>> pending() {
    // A new piece is fetched only once the old one is used up, because fetching ends the old
    // piece's validity.
    if (rest_.empty() && !ended_) {
      auto next = input_->next_chunk();
      if (!next) return fail(next.error());
      rest_ = *next;
      // An empty piece marks the end for good, so the source is not asked again.
      ended_ = rest_.empty();
    }
    return rest_;
  }
  // `n` must not exceed the size of the span last returned by pending().
  void consume(std::size_t n) { rest_ = rest_.subspan(n); }
  // Turns true only after pending() has met the empty piece. Using up the last real piece is not
  // enough, so decoders go round once more before they call the data truncated.
  bool ended() const { return ended_ && rest_.empty(); }
  ChunkInput& source() { return *input_; }

 private:
  std::unique_ptr<ChunkInput> input_;
  std::span<const std::uint8_t> rest_;
  bool ended_ = false;
};

class StoredDecoder : public Decoder {
 public:
  explicit StoredDecoder(std::unique_ptr<ChunkInput> input) : in_(std::move(input)) {}
  // Copies at most what the current piece holds, so a read may be short before the end. With room
  // in `out`, 0 means the end.
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    auto avail = in_.pending();
    if (!avail) return fail(avail.error());
    const std::size_t n = std::min(out.size(), avail->size());
    std::copy_n(avail->begin(), n, out.begin());
    in_.consume(n);
    return n;
  }

 private:
  PendingInput in_;
};

// Raw DEFLATE through zlib. start() must succeed before read(); `started_` keeps the destructor
// from releasing a state that was never set up.
class InflateDecoder : public Decoder {
 public:
  explicit InflateDecoder(std::unique_ptr<ChunkInput> input) : in_(std::move(input)) {}
  ~InflateDecoder() override {
    if (started_) inflateEnd(&s_);
  }
  Result<void> start() {
    // Negative window bits mean that no zlib header or checksum surrounds the data.
    if (int rc = inflateInit2(&s_, -15); rc != Z_OK) return fail(zlib_cause(s_, rc));
    started_ = true;
    return {};
  }
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    // Once the stream has ended, later reads answer 0 and bytes after it stay unread.
    if (done_) return 0;
    // Loops until there is output, the end or an error, as a piece of input may yield nothing by
    // itself. This keeps 0 free to mean the end, and it needs an `out` with room.
    for (;;) {
      auto avail = in_.pending();
      if (!avail) return fail(avail.error());
      s_.next_in = const_cast<Bytef*>(avail->data());
      s_.avail_in = static_cast<uInt>(std::min(avail->size(), kMaxPiece));
      s_.next_out = out.data();
      s_.avail_out = static_cast<uInt>(std::min(out.size(), kMaxPiece));
      const uInt in_before = s_.avail_in, out_before = s_.avail_out;
      int rc = inflate(&s_, Z_NO_FLUSH);
      // What zlib left unread stays pending for the next round or the next read.
      in_.consume(in_before - s_.avail_in);
      const std::size_t produced = out_before - s_.avail_out;
      // Z_BUF_ERROR alone is harmless, as more input may follow. It means truncation only when the
      // source has ended too.
      if (rc == Z_STREAM_END)
        done_ = true;
      else if (rc == Z_BUF_ERROR && in_.ended())
        return fail(std::string(kEndOfInput));
      else if (rc != Z_OK && rc != Z_BUF_ERROR)
        return fail(zlib_cause(s_, rc));
      if (produced != 0 || done_) return produced;
    }
  }

 private:
  PendingInput in_;
  z_stream s_{};
  bool started_ = false, done_ = false;
};

// The inflater pulls pieces from the input itself, so no PendingInput stands between them.
class Inflate64Decoder : public Decoder {
 public:
  explicit Inflate64Decoder(std::unique_ptr<ChunkInput> input)
      : input_(std::move(input)), inflater_(Inflater::Variant::Deflate64) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override { return inflater_.read(out, *input_); }

 private:
  std::unique_ptr<ChunkInput> input_;
  Inflater inflater_;
};

class Bzip2Decoder : public Decoder {
 public:
  explicit Bzip2Decoder(std::unique_ptr<ChunkInput> input) : in_(std::move(input)) {}
  ~Bzip2Decoder() override {
    if (started_) BZ2_bzDecompressEnd(&s_);
  }
  Result<void> start() {
    // The zeros select no diagnostic output and the faster algorithm that uses more memory.
    if (int rc = BZ2_bzDecompressInit(&s_, 0, 0); rc != BZ_OK) return fail(bzip2_cause(rc));
    started_ = true;
    return {};
  }
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (done_) return 0;
    for (;;) {
      auto avail = in_.pending();
      if (!avail) return fail(avail.error());
      s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(avail->data()));
      s_.avail_in = static_cast<unsigned>(std::min(avail->size(), kMaxPiece));
      s_.next_out = reinterpret_cast<char*>(out.data());
      s_.avail_out = static_cast<unsigned>(std::min(out.size(), kMaxPiece));
      const unsigned in_before = s_.avail_in, out_before = s_.avail_out;
      int rc = BZ2_bzDecompress(&s_);
      in_.consume(in_before - s_.avail_in);
      const std::size_t produced = out_before - s_.avail_out;
      // bzip2 answers BZ_OK even when starved of input, so truncation is recognised by a round
      // without output after the source has ended. The first stream's end also ends the reading.
      if (rc == BZ_STREAM_END)
        done_ = true;
      else if (rc != BZ_OK)
        return fail(bzip2_cause(rc));
      else if (produced == 0 && in_.ended())
        return fail(std::string(kEndOfInput));
      if (produced != 0 || done_) return produced;
    }
  }

 private:
  PendingInput in_;
  bz_stream s_{};
  bool started_ = false, done_ = false;
};

// LZMA (method 14): a 4-byte header (version, properties size), 5 property bytes, then raw
// LZMA1 data with or without an end marker. XZ (method 95): a complete .xz stream.
class LzmaDecoder : public Decoder {
 public:
  // `limit` is the number of output bytes that may still be delivered; read() counts it down in
  // `left_`.
  LzmaDecoder(std::unique_ptr<ChunkInput> input, std::uint64_t limit) : in_(std::move(input)), left_(limit) {}
  // lzma_end accepts a stream that was only initialised, so no `started_` flag is needed.
  ~LzmaDecoder() override { lzma_end(&s_); }

  Result<void> start_lzma1() {
    std::uint8_t header[9];
    // The 9 header bytes may be spread over several pieces, so they are gathered first. Bytes
    // behind them stay pending for the decoder.
    for (std::size_t got = 0; got < sizeof header;) {
      auto avail = in_.pending();
      if (!avail) return fail(avail.error());
      if (avail->empty()) return fail(std::string(kEndOfInput));
      const std::size_t n = std::min(avail->size(), sizeof header - got);
      std::copy_n(avail->begin(), n, header + got);
      in_.consume(n);
      got += n;
    }
    // The properties size is little-endian in bytes 2 and 3: 05 00 gives 5, the only size
    // accepted.
    if ((header[2] | header[3] << 8) != 5) return fail("invalid Zip archive: unexpected LZMA properties size");
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    // Allocates the options with malloc, as no allocator is passed; they are freed below once the
    // decoder has been set up, whether or not that worked.
    if (lzma_ret rc = lzma_properties_decode(&filters[0], nullptr, header + 4, 5); rc != LZMA_OK)
      return fail(lzma_cause(rc));
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    // A dictionary larger than the data is never used; do not let the header size it.
    const std::uint64_t useful = std::max<std::uint64_t>(left_, LZMA_DICT_SIZE_MIN);
    // A header asking for 64 MiB on a 10000-byte entry gets 10000 bytes; on a 100-byte entry it
    // gets the library's minimum of 4096.
    options->dict_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(options->dict_size, useful));
    lzma_ret rc = lzma_raw_decoder(&s_, filters);
    std::free(options);
    if (rc != LZMA_OK) return fail(lzma_cause(rc));
    return {};
  }

  Result<void> start_xz() {
    // A stream that needs more than 1 GiB to decode fails with "memory usage limit reached"
    // instead of allocating it.
    constexpr std::uint64_t kMemoryLimit = std::uint64_t{1} << 30;
    if (lzma_ret rc = lzma_stream_decoder(&s_, kMemoryLimit, 0); rc != LZMA_OK) return fail(lzma_cause(rc));
    return {};
  }

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    // Raw LZMA1 data may lack an end marker, and then the library never reports a stream end;
    // reaching the expected size ends the reading instead.
    if (done_ || left_ == 0) return 0;
    for (;;) {
      auto avail = in_.pending();
      if (!avail) return fail(avail.error());
      s_.next_in = avail->data();
      s_.avail_in = avail->size();
      s_.next_out = out.data();
      // Capping the room at `left_` keeps output within the limit and the subtraction below from
      // wrapping.
      s_.avail_out = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
      const std::size_t in_before = s_.avail_in, out_before = s_.avail_out;
      // LZMA_FINISH tells the library that no input will follow. ended() stays true once set, so
      // the action never switches back to LZMA_RUN.
      lzma_ret rc = lzma_code(&s_, in_.ended() ? LZMA_FINISH : LZMA_RUN);
      in_.consume(in_before - s_.avail_in);
      const std::size_t produced = out_before - s_.avail_out;
      left_ -= produced;
      // A round with neither output nor further input is truncation, even where the library still
      // answers LZMA_OK.
      if (rc == LZMA_STREAM_END)
        done_ = true;
      else if (rc != LZMA_OK)
        return fail(lzma_cause(rc));
      else if (produced == 0 && in_.ended())
        return fail(std::string(kEndOfInput));
      if (produced != 0 || done_) return produced;
    }
  }

 private:
  PendingInput in_;
  lzma_stream s_ = LZMA_STREAM_INIT;
  std::uint64_t left_;
  bool done_ = false;
};

class ZstdDecoder : public Decoder {
 public:
  explicit ZstdDecoder(std::unique_ptr<ChunkInput> input) : in_(std::move(input)), ctx_(ZSTD_createDCtx()) {}
  ~ZstdDecoder() override { ZSTD_freeDCtx(ctx_); }
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    // The constructor cannot report a failed allocation, so the first read does.
    if (!ctx_) return fail(std::string(kNoMemory));
    for (;;) {
      auto avail = in_.pending();
      if (!avail) return fail(avail.error());
      // Frames may follow one another; the data may end only between two.
      if (avail->empty() && frame_ended_) return 0;
      ZSTD_inBuffer in{avail->data(), avail->size(), 0};
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      const std::size_t rc = ZSTD_decompressStream(ctx_, &o, &in);
      in_.consume(in.pos);
      if (ZSTD_isError(rc)) return fail(ZSTD_getErrorName(rc));
      // zstd returns 0 when a frame is fully decoded and flushed; other values are only a hint of
      // how much input to offer next.
      frame_ended_ = rc == 0;
      if (o.pos != 0) return o.pos;
      // Reached with no output: the source is exhausted in the middle of a frame.
      if (in_.ended() && !frame_ended_) return fail(std::string(kEndOfInput));
    }
  }

 private:
  PendingInput in_;
  ZSTD_DCtx* ctx_;
  // Starts as false, so input without a single frame counts as truncated, not as empty data.
  bool frame_ended_ = false;
};

// ---- encoders ------------------------------------------------------------------------------

class StoredEncoder : public Encoder {
 public:
  // Appends behind what `out` already holds, as the other encoders do.
  Result<void> write(std::span<const std::uint8_t> data, Bytes& out) override {
    out.insert(out.end(), data.begin(), data.end());
    return {};
  }
  Result<void> finish(Bytes&) override { return {}; }
};

class DeflateEncoder : public Encoder {
 public:
  ~DeflateEncoder() override {
    if (started_) deflateEnd(&s_);
  }
  Result<void> start(int level) {
    // Raw DEFLATE, without zlib's own header and checksum. The level goes to zlib as given, and
    // one it rejects is reported as a failure.
    if (int rc = deflateInit2(&s_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); rc != Z_OK)
      return fail(zlib_cause(s_, rc));
    started_ = true;
    return {};
  }
  Result<void> write(std::span<const std::uint8_t> data, Bytes& out) override { return run(data, out, Z_NO_FLUSH); }
  Result<void> finish(Bytes& out) override { return run({}, out, Z_FINISH); }

 private:
  Result<void> run(std::span<const std::uint8_t> data, Bytes& out, int flush) {
    // An empty write does nothing, while finish() enters the loop without data and leaves it only
    // by a return.
    while (!data.empty() || flush == Z_FINISH) {
      const std::size_t piece = std::min(data.size(), kMaxPiece);
      s_.next_in = const_cast<Bytef*>(data.data());
      s_.avail_in = static_cast<uInt>(piece);
      for (;;) {
        const std::size_t start = out.size();
        out.resize(start + kOutputStep);
        s_.next_out = out.data() + start;
        s_.avail_out = kOutputStep;
        int rc = deflate(&s_, flush);
        // Cuts the unused room: if 65436 of the 65536 bytes are left, the output grows by 100.
        // This happens before the error check, so `out` never keeps filler bytes.
        out.resize(out.size() - s_.avail_out);
        if (rc == Z_STREAM_END) return {};
        // Z_BUF_ERROR can follow a round that filled the room exactly and left nothing to do, so
        // it is no failure.
        if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(zlib_cause(s_, rc));
        // Spare room shows that zlib has no more output waiting. A full buffer proves nothing, so
        // another round follows.
        if (s_.avail_out != 0 && s_.avail_in == 0 && flush != Z_FINISH) break;
      }
      data = data.subspan(piece);
    }
    return {};
  }

  z_stream s_{};
  bool started_ = false;
};

class Bzip2Encoder : public Encoder {
 public:
  ~Bzip2Encoder() override {
    if (started_) BZ2_bzCompressEnd(&s_);
  }
  Result<void> start(int level) {
    // bzip2 takes block sizes 1 to 9, in units of 100 kB, and rejects others, so the level is
    // clamped. The last zero picks its default work factor.
    if (int rc = BZ2_bzCompressInit(&s_, std::clamp(level, 1, 9), 0, 0); rc != BZ_OK) return fail(bzip2_cause(rc));
    started_ = true;
    return {};
  }
  Result<void> write(std::span<const std::uint8_t> data, Bytes& out) override { return run(data, out, BZ_RUN); }
  Result<void> finish(Bytes& out) override { return run({}, out, BZ_FINISH); }

 private:
  Result<void> run(std::span<const std::uint8_t> data, Bytes& out, int action) {
    // Empty writes must stay out of the loop, as bzip2 answers a BZ_RUN without progress with
    // BZ_PARAM_ERROR.
    while (!data.empty() || action == BZ_FINISH) {
      const std::size_t piece = std::min(data.size(), kMaxPiece);
      s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
      s_.avail_in = static_cast<unsigned>(piece);
      for (;;) {
        const std::size_t start = out.size();
        out.resize(start + kOutputStep);
        s_.next_out = reinterpret_cast<char*>(out.data() + start);
        s_.avail_out = kOutputStep;
        int rc = BZ2_bzCompress(&s_, action);
        out.resize(out.size() - s_.avail_out);
        if (rc == BZ_STREAM_END) return {};
        // BZ_FINISH_OK means that more output is waiting, so the loop supplies new room until
        // BZ_STREAM_END.
        if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK) return fail(bzip2_cause(rc));
        // Leaves as soon as the input is taken. Output the library still holds comes out with
        // later calls, at the latest in finish().
        if (action == BZ_RUN && s_.avail_in == 0) break;
      }
      data = data.subspan(piece);
    }
    return {};
  }

  bz_stream s_{};
  bool started_ = false;
};

class XzEncoder : public Encoder {
 public:
  ~XzEncoder() override { lzma_end(&s_); }
  Result<void> start(int level) {
    // Presets run from 0 to 9. The result is a complete .xz stream with a CRC-64 check, which
    // LzmaDecoder reads through start_xz().
    if (lzma_ret rc = lzma_easy_encoder(&s_, static_cast<std::uint32_t>(std::clamp(level, 0, 9)), LZMA_CHECK_CRC64);
        rc != LZMA_OK)
      return fail(lzma_cause(rc));
    return {};
  }
  Result<void> write(std::span<const std::uint8_t> data, Bytes& out) override { return run(data, out, LZMA_RUN); }
  Result<void> finish(Bytes& out) override { return run({}, out, LZMA_FINISH); }

 private:
  Result<void> run(std::span<const std::uint8_t> data, Bytes& out, lzma_action action) {
    // liblzma counts in size_t, so the data needs no splitting into pieces.
    s_.next_in = data.data();
    s_.avail_in = data.size();
    for (;;) {
      const std::size_t start = out.size();
      out.resize(start + kOutputStep);
      s_.next_out = out.data() + start;
      s_.avail_out = kOutputStep;
      lzma_ret rc = lzma_code(&s_, action);
      out.resize(out.size() - s_.avail_out);
      if (rc == LZMA_STREAM_END) return {};
      if (rc != LZMA_OK) return fail(lzma_cause(rc));
      // In a write, the work is done once the input is taken; the coder may keep output back until
      // finish(), which runs on to LZMA_STREAM_END.
      if (action == LZMA_RUN && s_.avail_in == 0) return {};
    }
  }

  lzma_stream s_ = LZMA_STREAM_INIT;
};

class ZstdEncoder : public Encoder {
 public:
  ZstdEncoder() : ctx_(ZSTD_createCCtx()) {}
  ~ZstdEncoder() override { ZSTD_freeCCtx(ctx_); }
  Result<void> start(int level) {
    // Reports a context that the constructor could not allocate, before any other call uses it.
    if (!ctx_) return fail(std::string(kNoMemory));
    // The level is passed on as given, as zstd has its own scale that runs past 9.
    const std::size_t rc = ZSTD_CCtx_setParameter(ctx_, ZSTD_c_compressionLevel, level);
    if (ZSTD_isError(rc)) return fail(ZSTD_getErrorName(rc));
    return {};
  }
  Result<void> write(std::span<const std::uint8_t> data, Bytes& out) override {
    return run(data, out, ZSTD_e_continue);
  }
  Result<void> finish(Bytes& out) override { return run({}, out, ZSTD_e_end); }

 private:
  Result<void> run(std::span<const std::uint8_t> data, Bytes& out, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    for (;;) {
      const std::size_t start = out.size();
      out.resize(start + kOutputStep);
      ZSTD_outBuffer o{out.data() + start, kOutputStep, 0};
      const std::size_t rc = ZSTD_compressStream2(ctx_, &o, &in, mode);
      out.resize(start + o.pos);
      if (ZSTD_isError(rc)) return fail(ZSTD_getErrorName(rc));
      // When ending, the return value is the number of bytes still to flush, so only 0 finishes
      // the frame. When continuing, it is enough that all input was taken.
      if (mode == ZSTD_e_end ? rc == 0 : in.pos == in.size) return {};
    }
  }

  ZSTD_CCtx* ctx_;
};

// Runs start() and hands the codec on only if that worked. On failure the codec is destroyed here,
// which the `started_` flags and null-tolerant release calls allow for.
template <class Codec, class... Args>
Result<std::unique_ptr<Codec>> started(std::unique_ptr<Codec> codec, Args&&... args) {
  if (auto r = codec->start(std::forward<Args>(args)...); !r) return fail(r.error());
  return codec;
}

}  // namespace

// Must name the same methods as the cases of make_decoder, or the answer here and the factory's
// result would disagree. It says nothing about encoding: make_encoder refuses kDeflate64 and
// kLzma.
bool can_decode(std::uint16_t method) {
  switch (method) {
    case kStored:
    case kDeflate:
    case kDeflate64:
    case kBzip2:
    case kLzma:
    case kZstd:
    case kXz:
      return true;
    default:
      return false;
  }
}

std::string unsupported_method(std::uint16_t method) {
  return fmt::format("unsupported Zip archive: compression method {} is not supported", method);
}

// Takes over the input even when it fails. `uncompressed_size` matters only for kLzma, where it
// bounds both output and dictionary; the other decoders find the end from their own data.
Result<std::unique_ptr<Decoder>> make_decoder(std::uint16_t method, std::unique_ptr<ChunkInput> input,
                                              std::uint64_t uncompressed_size) {
  switch (method) {
    case kStored:
      return std::make_unique<StoredDecoder>(std::move(input));
    case kDeflate:
      return started(std::make_unique<InflateDecoder>(std::move(input)));
    case kDeflate64:
      return std::make_unique<Inflate64Decoder>(std::move(input));
    case kBzip2:
      return started(std::make_unique<Bzip2Decoder>(std::move(input)));
    case kLzma: {
      auto d = std::make_unique<LzmaDecoder>(std::move(input), uncompressed_size);
      // Called directly, not through started(), because LzmaDecoder has two start functions, one
      // per format.
      if (auto r = d->start_lzma1(); !r) return fail(r.error());
      return d;
    }
    case kXz: {
      // An .xz stream marks its own end, so the output limit is set out of reach.
      auto d = std::make_unique<LzmaDecoder>(std::move(input), std::numeric_limits<std::uint64_t>::max());
      if (auto r = d->start_xz(); !r) return fail(r.error());
      return d;
    }
    case kZstd:
      return std::make_unique<ZstdDecoder>(std::move(input));
    default:
      return fail(unsupported_method(method));
  }
}

// The level has no effect for kStored; the other encoders each apply their own range to it.
Result<std::unique_ptr<Encoder>> make_encoder(std::uint16_t method, int level) {
  switch (method) {
    case kStored:
      return std::make_unique<StoredEncoder>();
    case kDeflate:
      return started(std::make_unique<DeflateEncoder>(), level);
    case kBzip2:
      return started(std::make_unique<Bzip2Encoder>(), level);
    case kXz:
      return started(std::make_unique<XzEncoder>(), level);
    case kZstd:
      return started(std::make_unique<ZstdEncoder>(), level);
    default:
      return fail(unsupported_method(method));
  }
}

}  // namespace orbin::zip
