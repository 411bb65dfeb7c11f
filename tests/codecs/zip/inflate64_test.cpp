/*
 * Checks the inflater in both variants, against streams built by hand and streams packed by zlib.
 * BitWriter assembles fixed-Huffman blocks symbol by symbol, which lets a test use the long
 * lengths and far distances that zlib does not write. The inflate() helper reads through a buffer
 * of a chosen size until a read returns 0, so the same stream can be cut into many small outputs
 * or taken in one.
 */
#include "codecs/zip/inflate64.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace orbin::zip {
namespace {

// Fixed-Huffman streams written bit by bit: values least significant bit first, Huffman
// codes most significant bit first.
class BitWriter {
 public:
  void value(std::uint32_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) bit((v >> i) & 1);
  }
  void code(std::uint32_t c, unsigned n) {
    for (unsigned i = n; i-- > 0;) bit((c >> i) & 1);
  }
  // Literals 0 to 143 have 8-bit codes from 0x30, the rest 9-bit codes from 0x190. 'S' is 0x53 and
  // becomes 0x83.
  void literal(unsigned char c) { c < 144 ? code(0x30 + c, 8) : code(0x190 + c - 144, 9); }
  void end_of_block() { code(0, 7); }
  void length_symbol(unsigned sym) { sym < 280 ? code(sym - 256, 7) : code(0xC0 + sym - 280, 8); }
  void distance_symbol(unsigned sym) { code(sym, 5); }
  std::vector<std::uint8_t> bytes() const { return out_; }

 private:
  void bit(unsigned b) {
    // A byte is added when its first bit arrives, so the last one is padded with zeros and bytes()
    // needs no flush.
    if (used_ == 0) out_.push_back(0);
    out_.back() |= b << used_;
    used_ = (used_ + 1) % 8;
  }
  std::vector<std::uint8_t> out_;
  unsigned used_ = 0;
};

Result<std::string> inflate(Inflater::Variant variant, std::span<const std::uint8_t> data, std::size_t piece) {
  Inflater inflater(variant);
  MemoryInput input(data);
  std::string out;
  std::vector<std::uint8_t> buf(piece);
  for (;;) {
    auto n = inflater.read(buf, input);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

TEST(Inflate64, LongLengthsAndFarDistances) {
  // "START", then 33000 copies at distance 1 (length code 285 + 16 bits), "ab", then
  // 3 bytes from distance 33007 (distance code 30 + 14 bits).
  BitWriter w;
  // Block header: the final-block bit, then type 1 for fixed Huffman codes in two bits.
  w.value(1, 1);
  w.value(1, 2);
  for (char c : std::string("START")) w.literal(c);
  w.length_symbol(285);
  w.value(33000 - 3, 16);
  w.distance_symbol(0);
  w.literal('a');
  w.literal('b');
  w.length_symbol(257);  // length 3
  w.distance_symbol(30);
  // 5 + 33000 + 2 bytes are out by now, so distance 33007 reaches the very first one and copies
  // "STA". The extra bits hold 238.
  w.value(33007 - 32769, 14);
  w.end_of_block();
  const auto stream = w.bytes();
  const std::string expected = "START" + std::string(33000, 'T') + "ab" + "STA";
  // Sizes 1 and 7 make the long copy pause and resume across many reads; the two large ones exceed
  // the whole output of 33010 bytes.
  for (std::size_t piece : {1u, 7u, 65536u, 200000u}) {
    auto out = inflate(Inflater::Variant::Deflate64, stream, piece);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, expected) << "piece " << piece;
  }
  // Plain DEFLATE reads code 285 as 258 without extra bits, so the rest means something else.
  auto plain = inflate(Inflater::Variant::Deflate, stream, 4096);
  EXPECT_TRUE(!plain || *plain != expected);
}

TEST(Inflate64, DecodesWhatZlibWrites) {
  std::mt19937 gen(5);
  for (int round = 0; round < 12; ++round) {
    std::string plain;
    const std::size_t size = gen() % 300000;
    while (plain.size() < size) {
      if (gen() % 3 == 0 && !plain.empty()) {
        const std::size_t from = gen() % plain.size(), len = 1 + gen() % 300;
        // plain grows with each byte, so i stays below plain.size() - from and the index is simply
        // from + i. A copy longer than its distance rereads bytes it has just added, as an
        // overlapping match does.
        for (std::size_t i = 0; i < len; ++i) plain += plain[from + i % (plain.size() - from)];
      } else {
        plain += static_cast<char>('a' + gen() % (round + 2));
      }
    }
    z_stream s{};
    // Level 0 in rounds 0 and 10 gives stored blocks, and odd rounds are held to fixed codes. The
    // -15 asks for raw deflate without a zlib header, with a 32 KiB window.
    ASSERT_EQ(deflateInit2(&s, round % 10, Z_DEFLATED, -15, 8, round % 2 ? Z_FIXED : Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound makes room for the worst case, so a single call with Z_FINISH can complete the
    // stream.
    std::vector<std::uint8_t> packed(deflateBound(&s, plain.size()));
    s.next_in = reinterpret_cast<Bytef*>(plain.data());
    s.avail_in = static_cast<uInt>(plain.size());
    s.next_out = packed.data();
    s.avail_out = static_cast<uInt>(packed.size());
    ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    packed.resize(s.total_out);
    deflateEnd(&s);
    auto out = inflate(Inflater::Variant::Deflate, packed, 1 + gen() % 5000);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, plain) << "round " << round;
  }
}

TEST(Inflate64, CorruptStreams) {
  BitWriter early_match;  // a fixed block whose first symbol is a match
  early_match.value(1, 1);
  early_match.value(1, 2);
  early_match.length_symbol(257);
  early_match.distance_symbol(0);
  early_match.end_of_block();
  // 0x07 selects block type 3, which does not exist. A stored length of 5 needs the complement fa
  // ff: the third case lacks it, the fourth has it but brings one byte of five. In the last case,
  // all nineteen code lengths read as 7 and fill 19 of 128 slots, an incomplete code.
  struct Case {
    std::vector<std::uint8_t> data;
    const char* error;
  } cases[] = {
      {{}, "unexpected end of file"},
      {{0x07}, "invalid block type"},
      {{0x01, 0x05, 0x00, 0x00, 0x00}, "invalid stored block lengths"},
      {{0x01, 0x05, 0x00, 0xfa, 0xff, 'a'}, "unexpected end of file"},
      {early_match.bytes(), "invalid distance too far back"},
      {{0x05, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "invalid code lengths set"},
  };
  for (const auto& c : cases) {
    auto out = inflate(Inflater::Variant::Deflate64, c.data, 1024);
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error(), c.error);
  }
}

}  // namespace
}  // namespace orbin::zip
