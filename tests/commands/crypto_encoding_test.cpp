/*
 * Drives the Base64 and gzip commands through the command layer, with ok() giving a command's
 * result and err() its error text. Binary data travels as JSON through bytes_json() and
 * bytes_of(), while the text variants of the gzip commands carry the packed bytes as Base64. The
 * system's gzip tool serves as an independent peer in both directions, and damaged input is
 * matched against exact messages. Tests on large or very many members call the gzip helpers
 * directly.
 */
#include "codecs/gzip.hpp"
#include "support/crypto_support.hpp"

namespace orbin::testing {
namespace {

using Encoding = CryptoCommands;

TEST_F(Encoding, Base64Vectors) {
  // The last three rows produce the two symbols in which the alphabets differ. The bytes fb ff
  // split into 62, 63 and 60, giving "+/8=" in one and "-_8=" in the other. The URL-safe form
  // keeps its padding.
  struct Case {
    std::string plain, standard, urlsafe;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg=="},
      {"fooba", "Zm9vYmE=", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8="},
      {"\xfb\xef\xbe", "++++", "----"},
      {"\xff\xff\xff\xff", "/////w==", "_____w=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ok("base64_encode", {{"data", bytes_json(c.plain)}}), c.standard);
    EXPECT_EQ(ok("base64_encode_urlsafe", {{"data", bytes_json(c.plain)}}), c.urlsafe);
    EXPECT_EQ(bytes_of(ok("base64_decode", {{"text", c.standard}})), c.plain);
    EXPECT_EQ(bytes_of(ok("base64_decode_urlsafe", {{"text", c.urlsafe}})), c.plain);
  }
}

TEST_F(Encoding, Base64StrictDecoding) {
  // Symbols are reported by decimal byte value, so 45 is '-' and 10 a newline. The length error is
  // for a lone symbol left after groups of four, since its 6 bits cannot make a byte; surplus '='
  // counts as bad padding instead. A last symbol is refused when its unused bits are not zero: 'h'
  // is 33, binary 100001, and before "==" its low four bits must be 0, as they are in 'g' (32).
  struct Case {
    const char* command;
    std::string text;
    const char* cause;
  } cases[] = {
      {"base64_decode", "-_8=", "Invalid symbol 45, offset 0."},
      {"base64_decode", "ab_d", "Invalid symbol 95, offset 2."},
      {"base64_decode_urlsafe", "+/8=", "Invalid symbol 43, offset 0."},
      {"base64_decode_urlsafe", "ab/d", "Invalid symbol 47, offset 2."},
      {"base64_decode", "Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
      {"base64_decode", "Zm9v Zg==", "Invalid symbol 32, offset 4."},
      {"base64_decode", "Zg", "Invalid padding"},
      {"base64_decode", "Zm8", "Invalid padding"},
      {"base64_decode", "Zg=", "Invalid padding"},
      {"base64_decode", "Zg===", "Invalid padding"},
      {"base64_decode", "Zm9v====", "Invalid padding"},
      {"base64_decode", "Zg==Zg==", "Invalid padding"},
      {"base64_decode", "=", "Invalid padding"},
      {"base64_decode", "Z", "Invalid input length: 1"},
      {"base64_decode", "Zm9vY", "Invalid input length: 5"},
      {"base64_decode", "Zh==", "Invalid last symbol 104, offset 1."},
      {"base64_decode", "Zm9=", "Invalid last symbol 57, offset 2."},
      {"base64_decode_urlsafe", "_x==", "Invalid last symbol 120, offset 1."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(err(c.command, {{"text", c.text}}), std::string("Base64 decode error: ") + c.cause) << c.text;
}

TEST_F(Encoding, GzipRoundTripsAndFixedHeader) {
  for (const std::string& plain : {std::string(), std::string("a"), random_text(100000, 3), std::string(500000, 'z')}) {
    const Json packed = ok("gzip_compress", {{"data", bytes_json(plain)}});
    const std::string gz = bytes_of(packed);
    // A 10-byte header and an 8-byte trailer are the least a member can have, before any
    // compressed data.
    ASSERT_GE(gz.size(), 18u);
    // The length of 10 must be given, because the literal contains zero bytes and would otherwise
    // end at the first. With the time field zero, the header does not depend on when the data was
    // packed.
    EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    EXPECT_EQ(bytes_of(ok("gzip_decompress", {{"data", packed}})), plain);
    // The independent tool reads our member back.
    write("ours.gz", gz);
    EXPECT_EQ(shell("gzip -dc " + path("ours.gz").string()), plain);
  }
  EXPECT_EQ(ok("gzip_compress_text", {{"text", ""}}), "H4sIAAAAAAAA/wMAAAAAAAAAAAA=");
  EXPECT_EQ(ok("gzip_decompress_text", {{"text", "H4sIAAAAAAAA/wMAAAAAAAAAAAA="}}), "");
  const std::string text = "héllo wörld, ünïcode ✓";
  EXPECT_EQ(ok("gzip_decompress_text", {{"text", ok("gzip_compress_text", {{"text", text}})}}), text);
}

TEST_F(Encoding, GunzipReadsTheGzipTool) {
  // The tool writes a file name (and with -n none), and may be followed by other bytes.
  const std::string plain = random_text(70000, 4) + std::string(70000, 'q');
  write("tool.txt", plain);
  // The -k option keeps tool.txt beside the packed file.
  shell("gzip -6 -k " + path("tool.txt").string());
  const std::string named = read_file(path("tool.txt.gz"));
  // Byte 3 holds the header flags, and 0x08 says that a file name follows the fixed part. Without
  // this check the test could pass without a name ever being skipped.
  ASSERT_NE(named[3] & 0x08, 0) << "the tool stored the name";
  EXPECT_EQ(bytes_of(ok("gzip_decompress", {{"data", bytes_json(named)}})), plain);
  EXPECT_EQ(bytes_of(ok("gzip_decompress", {{"data", bytes_json(named + "trailing garbage")}})), plain);

  // Every optional header field: extra, name, comment and a header CRC.
  const std::string all_fields = shell(
      "python3 -c \"import zlib,struct,sys\n"
      "h=bytes([0x1f,0x8b,8,0x1e,0,0,0,0,0,3])+struct.pack('<H',3)+b'xyz'+b'name\\0'+b'comment\\0'\n"
      "h+=struct.pack('<H',zlib.crc32(h)&0xffff)\n"
      "c=zlib.compressobj(6,zlib.DEFLATED,-15); d=c.compress(b'fields')+c.flush()\n"
      "sys.stdout.buffer.write(h+d+struct.pack('<II',zlib.crc32(b'fields'),6))\"");
  // The flag byte 0x1e is 2 + 4 + 8 + 16: header CRC, extra field, name and comment. The reader
  // has to step over all four to find where the compressed data starts.
  EXPECT_EQ(bytes_of(ok("gzip_decompress", {{"data", bytes_json(all_fields)}})), "fields");
  // Changing the stored header CRC leaves the fields, the data and the trailer intact, so the
  // check over the header is what must fail.
  std::string bad_header_crc = all_fields;
  bad_header_crc[28] ^= 1;  // the header CRC follows 10 + 2 + 3 + 5 + 8 header bytes
  EXPECT_EQ(err("gzip_decompress", {{"data", bytes_json(bad_header_crc)}}),
            "Decompression error: corrupt gzip stream does not have a matching checksum");
}

TEST_F(Encoding, GunzipReadsEveryMemberInOrder) {
  // Members as the tool writes them and as files joined by cat are: `gzip -dc` is the peer.
  std::string first;
  // The product modulo 10007 scatters the numbers (0, 7919, 5831, ...), so the lines differ while
  // the text stays the same on each run.
  for (int i = 0; first.size() < 17000; ++i)
    first += "line " + std::to_string(i * 7919 % 10007) + " of the first file\n";
  const std::string second = std::string(7000, 'w') + "end";
  write("first.txt", first);
  write("second.txt", second);
  write("empty.txt", "");
  for (const char* name : {"first.txt", "second.txt", "empty.txt"}) shell("gzip -6 -k " + path(name).string());
  const std::string a = read_file(path("first.txt.gz")), b = read_file(path("second.txt.gz")),
                    empty = read_file(path("empty.txt.gz"));
  // Our own members are mixed with the tool's, as the two write different headers: the tool's
  // carry a file name here.
  const std::string ours_empty = bytes_of(ok("gzip_compress", {{"data", bytes_json("")}}));
  const std::string ours_b = bytes_of(ok("gzip_compress", {{"data", bytes_json(second)}}));
  const std::string zeros(1024, '\0');
  struct Case {
    std::string label, data;
  } cases[] = {
      {"two members", a + b},
      {"an empty member first", empty + b},
      {"our empty member first", ours_empty + a},
      {"three members, the empty one between", a + empty + ours_b},
      {"zero padding after the last member", a + b + zeros},
      {"other bytes after the last member", a + "trailing garbage"},
  };
  for (const auto& c : cases) {
    write("joined.gz", c.data);
    // For trailing garbage gzip prints a warning and exits with a nonzero status although it has
    // written the data. Dropping stderr and adding "|| true" leaves just the output to compare.
    const std::string tool = shell("gzip -dc " + path("joined.gz").string() + " 2>/dev/null || true");
    // Each case holds some text, so empty output means that the tool failed and there is nothing
    // to compare with.
    ASSERT_FALSE(tool.empty()) << c.label;
    // Comparing inside EXPECT_TRUE makes a mismatch print the label instead of two texts of many
    // thousand bytes.
    EXPECT_TRUE(bytes_of(ok("gzip_decompress", {{"data", bytes_json(c.data)}})) == tool) << c.label;
    EXPECT_TRUE(ok("gzip_decompress_text", {{"text", ok("base64_encode", {{"data", bytes_json(c.data)}})}}) == tool)
        << c.label;
  }
  // An empty member yields no bytes, which must not be taken for the end of the whole input.
  EXPECT_EQ(bytes_of(ok("gzip_decompress", {{"data", bytes_json(empty + b)}})), second);
  // Each member's output goes into one growing buffer: a long series of them stays cheap.
  Bytes empties, many;
  // With 10000 empty members before the real one and 10000 after, the reader passes 20001 headers
  // and trailers. A method that recursed or copied the output for each member would show here.
  for (int i = 0; i < 10000; ++i) empties.insert(empties.end(), ours_empty.begin(), ours_empty.end());
  many = empties;
  many.insert(many.end(), b.begin(), b.end());
  many.insert(many.end(), empties.begin(), empties.end());
  auto from_many = gzip::gunzip_bytes(many);
  ASSERT_TRUE(from_many) << from_many.error();
  EXPECT_TRUE(std::string(from_many->begin(), from_many->end()) == second);

  // A later member is checked like the first.
  std::string bad_second = a + b;
  // The trailer is four bytes of CRC and then four of length, so size - 8 is the first CRC byte.
  bad_second[bad_second.size() - 8] ^= 0x40;
  EXPECT_EQ(err("gzip_decompress", {{"data", bytes_json(bad_second)}}),
            "Decompression error: corrupt gzip stream does not have a matching checksum");
  // Bytes that are not gzip are ignored after a member, but a second member that has begun must be
  // complete. The first member's text is not returned on its own.
  EXPECT_EQ(err("gzip_decompress", {{"data", bytes_json(a + b.substr(0, b.size() / 2))}}),
            "Decompression error: unexpected end of file");
}

TEST_F(Encoding, GunzipErrors) {
  const std::string good = bytes_of(ok("gzip_compress", {{"data", bytes_json(random_text(5000, 5))}}));
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 8] ^= 0x40;
  std::string bad_size = good;
  // The last byte is the highest of the stored length. A wrong length and a wrong CRC give the
  // same message.
  bad_size[bad_size.size() - 1] ^= 0x01;
  // The three cuts of good fall in the compressed data, inside the 8-byte trailer and inside the
  // header, and all report the same end of file. The lone 0x07 after a valid header selects a
  // block type that does not exist, so it counts as a corrupt stream.
  struct Case {
    std::string data, error;
  } cases[] = {
      {"this is a plain text file, not gzip", "Decompression error: invalid gzip header"},
      {std::string("\x1f\x8b\x07\x00\x00\x00\x00\x00\x00\xff", 10) + "xx", "Decompression error: invalid gzip header"},
      {std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\x07", 11), "Decompression error: corrupt deflate stream"},
      {bad_crc, "Decompression error: corrupt gzip stream does not have a matching checksum"},
      {bad_size, "Decompression error: corrupt gzip stream does not have a matching checksum"},
      {good.substr(0, good.size() / 2), "Decompression error: unexpected end of file"},
      {good.substr(0, good.size() - 3), "Decompression error: unexpected end of file"},
      {good.substr(0, 4), "Decompression error: unexpected end of file"},
      {"", "Decompression error: unexpected end of file"},
  };
  for (const auto& c : cases) EXPECT_EQ(err("gzip_decompress", {{"data", bytes_json(c.data)}}), c.error);

  // The text command decodes Base64, then unpacks, then checks UTF-8, and the prefix of the
  // message names the step that failed.
  EXPECT_EQ(err("gzip_decompress_text", {{"text", "H4sI AAA"}}), "Base64 decode error: Invalid symbol 32, offset 4.");
  // "AAAA" decodes to three bytes, too few for a header, so the end of input is reported and not a
  // bad header.
  EXPECT_EQ(err("gzip_decompress_text", {{"text", "AAAA"}}), "Decompression error: unexpected end of file");
  // 0xe9 opens a three-byte sequence, but 't' cannot continue it, so one byte at index 3 is
  // invalid.
  const std::string latin1 = bytes_of(ok("gzip_compress", {{"data", bytes_json("ok \xe9t\xe9")}}));
  const std::string encoded = ok("base64_encode", {{"data", bytes_json(latin1)}});
  EXPECT_EQ(err("gzip_decompress_text", {{"text", encoded}}),
            "UTF-8 decode error: invalid utf-8 sequence of 1 bytes from index 3");
  // e2 9c is a correct beginning of a three-byte sequence that the text ends too early, hence
  // "incomplete" and not "invalid".
  const std::string cut = bytes_of(ok("gzip_compress", {{"data", bytes_json("ok \xe2\x9c")}}));
  EXPECT_EQ(err("gzip_decompress_text", {{"text", ok("base64_encode", {{"data", bytes_json(cut)}})}}),
            "UTF-8 decode error: incomplete utf-8 byte sequence from index 3");
}

TEST(GzipLimit, ExactlyOneHundredMebibytesIsTheMost) {
  // Through the helpers: a 100 MiB JSON array would only measure the JSON layer.
  Bytes zeros(gzip::kMaxDecompressed);
  auto at_limit = gzip::gzip_bytes(zeros);
  ASSERT_TRUE(at_limit);
  auto back = gzip::gunzip_bytes(*at_limit);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->size(), gzip::kMaxDecompressed);

  // A single byte past the limit must fail. Packing has no such bound here, so the oversized
  // member can be made with our own helper.
  zeros.push_back(0);
  auto over = gzip::gzip_bytes(zeros);
  ASSERT_TRUE(over);
  EXPECT_EQ(gzip::gunzip_bytes(*over).error(), "Decompressed data exceeds 100 MB limit");

  // The bound counts the members together: two halves are the most, one byte more is over.
  auto half = gzip::gzip_bytes(Bytes(gzip::kMaxDecompressed / 2, 'h'));
  auto one = gzip::gzip_bytes(Bytes(1, 'x'));
  ASSERT_TRUE(half && one);
  // Neither half comes near the limit alone, so a count that restarted with each member would
  // accept any number of them. The one-byte member added below must tip the total over.
  Bytes halves = *half;
  halves.insert(halves.end(), half->begin(), half->end());
  auto both = gzip::gunzip_bytes(halves);
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->size(), gzip::kMaxDecompressed);
  halves.insert(halves.end(), one->begin(), one->end());
  EXPECT_EQ(gzip::gunzip_bytes(halves).error(), "Decompressed data exceeds 100 MB limit");
}

}  // namespace
}  // namespace orbin::testing
