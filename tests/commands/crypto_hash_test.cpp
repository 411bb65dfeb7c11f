/*
 * Checks the hashing, file comparison, digest, random-byte and UUID commands by name through the
 * CryptoCommands fixture, comparing answers and error texts exactly. Expected values come from
 * fixed vectors, from the hash class driven directly, or from sha256sum and md5sum run on the same
 * file. Inputs are written into the fixture's folder first, and kernel files, directories and
 * missing paths cover the cases where size, open or read behave differently.
 */
#include <regex>
#include <set>

#include "codecs/siphash.hpp"
#include "support/crypto_support.hpp"

namespace orbin::testing {
namespace {

using Hashing = CryptoCommands;

TEST_F(Hashing, FingerprintVectorsAndStreaming) {
  EXPECT_EQ(ok("file_hash", {{"path", write("abc", "abc")}}), "4aa3e4b34416e6c9");
  EXPECT_EQ(ok("file_hash", {{"path", write("empty", "")}}), "bd60acb658c79e45");

  // Feeding in uneven pieces gives the one-shot value, and a streamed file the same.
  const std::string big = random_text(200003, 1);
  SipHash13 whole;
  // The hashed stream begins with the content length as eight raw bytes and only then the content,
  // so a bare hash of the content would not match file_hash.
  std::uint64_t len = big.size();
  whole.update({reinterpret_cast<const std::uint8_t*>(&len), 8});
  whole.update({reinterpret_cast<const std::uint8_t*>(big.data()), big.size()});
  SipHash13 pieces;
  // Cutting the length after 3 bytes leaves the hasher with an incomplete 8-byte word that the
  // next call has to complete.
  pieces.update({reinterpret_cast<const std::uint8_t*>(&len), 3});
  pieces.update({reinterpret_cast<const std::uint8_t*>(&len) + 3, 5});
  // The advance uses the old step before the new one is computed, so no byte is skipped. Steps run
  // 1, 4, 13, 40, 121, 364, 92 and so on, staying within 1 to 1001, and min() trims the last
  // piece.
  for (std::size_t i = 0, step = 1; i < big.size(); i += step, step = step * 3 % 1001 + 1)
    pieces.update({reinterpret_cast<const std::uint8_t*>(big.data()) + i, std::min(step, big.size() - i)});
  EXPECT_EQ(pieces.finish(), whole.finish());
  EXPECT_EQ(ok("file_hash", {{"path", write("big", big)}}), fmt::format("{:x}", whole.finish()));

  // A kernel file reports no size; its content is hashed all the same.
  const std::string version = read_file("/proc/version");
  EXPECT_EQ(ok("file_hash", {{"path", "/proc/version"}}), ok("file_hash", {{"path", write("version", version)}}));

  EXPECT_EQ(err("file_hash", {{"path", path("missing")}}),
            "Failed to read file: No such file or directory (os error 2)");
  EXPECT_EQ(err("file_hash", {{"path", dir()}}), "Failed to read file: Is a directory (os error 21)");
}

TEST_F(Hashing, FilesEqual) {
  const std::string big = random_text(300000, 2);
  std::string big_changed = big;
  // Same length and a difference in the last byte only, so neither the sizes nor an early part of
  // the content can decide the answer.
  big_changed.back() ^= 1;
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},   {"abc", "abc", true},      {"abc", "abcd", false},  {"abd", "abc", false},
      {big, big, true}, {big, big_changed, false}, {big, big + "x", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto a = write(fmt::format("a{}", i), c.a), b = write(fmt::format("b{}", i), c.b);
    ++i;
    EXPECT_EQ(ok("files_equal", {{"path1", a}, {"path2", b}}), c.equal) << c.a.size() << " vs " << c.b.size();
  }
  // Comparing reported sizes would answer false here: the kernel file reports 0, its copy the real
  // length.
  EXPECT_EQ(ok("files_equal", {{"path1", "/proc/version"}, {"path2", write("v", read_file("/proc/version"))}}), true);

  const auto present = write("present", "x");
  const std::string missing = path("missing"), missing2 = path("missing2");
  EXPECT_EQ(err("files_equal", {{"path1", missing}, {"path2", missing2}}),
            "Failed to read file 1: No such file or directory (os error 2)");
  EXPECT_EQ(err("files_equal", {{"path1", present}, {"path2", missing}}),
            "Failed to read file 2: No such file or directory (os error 2)");
  // The directory opens but cannot be read, and that still counts as file 1's failure ahead of the
  // missing file 2.
  EXPECT_EQ(err("files_equal", {{"path1", dir()}, {"path2", missing}}),
            "Failed to read file 1: Is a directory (os error 21)");
  EXPECT_EQ(err("files_equal", {{"path1", present}, {"path2", dir()}}),
            "Failed to read file 2: Is a directory (os error 21)");
}

TEST_F(Hashing, DigestsMatchTheCoreutilsTools) {
  // The sizes cover nothing, one byte, both sides of 8192 and a long file. Each size is also the
  // seed of its text.
  for (std::size_t size : {0u, 1u, 8191u, 8192u, 8193u, 1000001u}) {
    const auto file = write(fmt::format("f{}", size), random_text(size, static_cast<unsigned>(size)));
    // The tools print the digest, then the file name; 64 and 32 hex digits are the lengths of the
    // two digests.
    const std::string sha = shell("sha256sum " + file.string()).substr(0, 64);
    const std::string md5 = shell("md5sum " + file.string()).substr(0, 32);
    EXPECT_EQ(ok("sha256_file", {{"path", file}}), sha);
    EXPECT_EQ(ok("md5_file", {{"path", file}}), md5);
    const Json info = ok("file_hashes", {{"path", file}});
    EXPECT_EQ(info.dump(), Json({{"path", file}, {"sha256", sha}, {"md5", md5}, {"size", size}}).dump());
    // The in-memory commands take their data as JSON, so all sizes up to 8193 go through them and
    // 1000001 does not.
    if (size < 10000) {
      EXPECT_EQ(ok("sha256_hash", {{"data", bytes_json(read_file(file))}}), sha);
      EXPECT_EQ(ok("md5_hash", {{"data", bytes_json(read_file(file))}}), md5);
    }
  }
  for (const char* name : {"sha256_file", "md5_file", "file_hashes"}) {
    // A missing path fails at opening and a directory at reading, so the prefixes differ, whereas
    // file_hash says "Failed to read file" for both.
    EXPECT_EQ(err(name, {{"path", path("missing")}}), "Failed to open file: No such file or directory (os error 2)");
    EXPECT_EQ(err(name, {{"path", dir()}}), "Failed to read file: Is a directory (os error 21)");
  }
  // The path is answered exactly as given.
  const auto file = write("rel", "x");
  std::string odd = dir().string() + "/./rel";
  EXPECT_EQ(ok("file_hashes", {{"path", odd}})["path"], odd);
}

TEST_F(Hashing, RandomBytesAndUuids) {
  EXPECT_EQ(ok("random_bytes", {{"length", 0}}), Json::array());
  // A length above 65536 is cut to 65536 rather than refused; 65537 is the first value affected.
  EXPECT_EQ(ok("random_bytes", {{"length", 1000000}}).size(), 65536u);
  EXPECT_EQ(ok("random_bytes", {{"length", 65537}}).size(), 65536u);
  const Json a = ok("random_bytes", {{"length", 32}}), b = ok("random_bytes", {{"length", 32}});
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);

  // The third group must start with version digit 4 and the fourth with 8, 9, a or b. Counting
  // hyphens, these sit at indexes 14 (8+1+4+1) and 19 (14+4+1), which the loop reads directly.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen, variants;
  for (int i = 0; i < 200; ++i) {
    const std::string id = ok("uuid_v4", Json::object());
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_EQ(id[14], '4');
    variants.insert(id.substr(19, 1));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  // With evenly spread digits, the chance that one of the four is absent is about 4 * 0.75^200,
  // far below one in 10^24.
  EXPECT_EQ(variants.size(), 4u) << "all four variant digits occur in 200 draws";
}

}  // namespace
}  // namespace orbin::testing
