// Archives made at test time by independent tools, read through the commands; and our
// writer's output read by those tools.
#include <fcntl.h>
#include <zlib.h>

#include "codecs/zip/reader.hpp"
#include "codecs/zip/writer.hpp"
#include "platform/file_io.hpp"
#include "support/crypto_support.hpp"

namespace orbin::testing {
namespace {

// Fixture whose central check lists an archive and then extracts each expected entry, so both
// commands must agree on names, sizes and content.
class ZipInterop : public CryptoCommands {
 protected:
  // A small tree under `root`: a folder, a text file, a larger mixed file.
  void make_tree(const std::string& root) {
    write(root + "/src/main.rs", "fn main() { println!(\"hi\"); }\n");
    // 351000 bytes in all: a long run of one byte between two stretches of generated text, so a
    // decoder meets both dense and highly repetitive data.
    write(root + "/src/big.bin", random_text(150000, 7) + std::string(200000, 'x') + random_text(1000, 8));
  }
  void expect_entries(const std::string& archive, const std::vector<std::pair<std::string, std::string>>& expected) {
    const Json list = ok("zip_list", {{"path", archive}});
    // Entries are compared by position, so the order in `expected` matters. The assertion keeps
    // list[i] in range, but it returns from this helper only; the calling test goes on.
    ASSERT_EQ(list.size(), expected.size()) << list.dump();
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto& [name, content] = expected[i];
      EXPECT_EQ(list[i]["name"], name);
      EXPECT_EQ(list[i]["is_dir"], name.ends_with('/'));
      EXPECT_TRUE(list[i]["modified"].is_null());
      // Comparing the whole object also catches an additional field, which the single checks above
      // would miss.
      EXPECT_EQ(list[i].dump(),
                Json({{"name", name}, {"size", content.size()}, {"is_dir", name.ends_with('/')}, {"modified", nullptr}})
                    .dump());
      EXPECT_EQ(bytes_of(ok("zip_extract_file", {{"zipPath", archive}, {"entryName", name}})), content) << name;
    }
  }
};

TEST_F(ZipInterop, ReadsTheZipToolsMethods) {
  make_tree("t");
  const std::string main_rs = read_file(path("t/src/main.rs")), big = read_file(path("t/src/big.bin"));
  for (const char* flags : {"-6", "-0", "-Z bzip2"}) {
    // The second character of the flags names the archive: tool6.zip, tool0.zip, toolZ.zip.
    // Separate names matter because zip updates an archive that already exists instead of starting
    // anew.
    const std::string archive = path(fmt::format("tool{}.zip", flags[1]));
    // Running inside `t` makes the stored names start at src/. The files are reached twice, by
    // recursion and by name, yet each is expected once.
    shell(fmt::format("cd {} && zip -q -r {} {} src/ src/main.rs src/big.bin", path("t").string(), flags, archive));
    expect_entries(archive, {{"src/", ""}, {"src/main.rs", main_rs}, {"src/big.bin", big}});
  }
}

TEST_F(ZipInterop, ReadsPythonLzmaCp437AndUtf8Names) {
  const std::string archive = path("py.zip");
  // Python would normally set the UTF-8 flag for such a name; the subclass returns CP437 bytes and
  // leaves the flags alone. An entry written from its own ZipInfo uses that object's compression
  // type, so the third one is Deflate while the others are LZMA. The quoted EOF keeps the shell
  // from expanding anything in the script.
  shell(
      "python3 - <<'EOF'\n"
      "import zipfile\n"
      "class Cp437Info(zipfile.ZipInfo):\n"
      "    def _encodeFilenameFlags(self):\n"
      "        return self.filename.encode('cp437'), self.flag_bits\n"
      "with zipfile.ZipFile('" +
      archive +
      "', 'w', zipfile.ZIP_LZMA) as z:\n"
      "    z.writestr('lzma.txt', 'abc' * 50000)\n"
      "    z.writestr('caf\\u00e9 \\u2713.txt', 'utf8 name')\n"
      "    i = Cp437Info('\\u00f1and\\u00fa \\u2502 \\u00b5.txt')\n"
      "    i.compress_type = zipfile.ZIP_DEFLATED\n"
      "    z.writestr(i, 'cp437 name')\n"
      "EOF");
  // The third name is stored as CP437 bytes without the UTF-8 flag.
  const std::string raw = read_file(archive);
  // Without these raw bytes in the archive the name check below would prove nothing. The literal
  // is split after \xa4 because a hex escape would otherwise swallow the "a" of "and".
  ASSERT_NE(raw.find("\xa4"
                     "and\xa3 \xb3 \xe6.txt"),
            std::string::npos);
  expect_entries(archive, {{"lzma.txt",
                            [] {
                              // The same 150000 bytes that the script makes with 'abc' * 50000.
                              std::string s;
                              for (int i = 0; i < 50000; ++i) s += "abc";
                              return s;
                            }()},
                           {"café ✓.txt", "utf8 name"},
                           {"ñandú │ µ.txt", "cp437 name"}});
}

TEST_F(ZipInterop, ReadsPythonZip64EndRecords) {
  // More than 65535 entries need the ZIP64 end records.
  const std::string archive = path("many.zip");
  // Entry number i is named f plus five digits and holds i in decimal, so a content check shows
  // whether the right entry was found.
  shell(
      "python3 -c \"import zipfile\n"
      "with zipfile.ZipFile('" +
      archive +
      "', 'w') as z:\n"
      "    [z.writestr('f%05d' % i, str(i)) for i in range(70000)]\"");
  const Json list = ok("zip_list", {{"path", archive}});
  ASSERT_EQ(list.size(), 70000u);
  EXPECT_EQ(list[69999]["name"], "f69999");
  // Index 65536 would wrap to 0 in 16 bits; answering with the content "65536" shows that lookup
  // reaches past that range.
  EXPECT_EQ(bytes_of(ok("zip_extract_file", {{"zipPath", archive}, {"entryName", "f65536"}})), "65536");
}

// Little-endian bytes for hand-built archives.
struct Le {
  std::string s;
  // Appends the low `width` bytes of v, lowest first, and silently drops higher ones:
  // n(0x04034b50, 4) gives 50 4b 03 04. Width must not exceed 8, as a shift by 64 is undefined.
  // Returning *this lets the fields be chained in record order.
  Le& n(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) s += static_cast<char>(v >> (8 * i));
    return *this;
  }
  Le& str(const std::string& t) {
    s += t;
    return *this;
  }
};

TEST_F(ZipInterop, ReadsZip64ExtraFieldsBehindPrependedBytes) {
  // One stored entry whose central record keeps its sizes and offset only in the ZIP64 extra
  // field, after a stub of 100 bytes that the recorded offsets do not count.
  const std::string content = "zip64 content";
  // Both headers carry this checksum of the content, so it is computed rather than written as a
  // constant.
  const std::uint32_t crc = static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
  const std::string name = "z64.txt";
  Le local;
  // The local header keeps the true sizes; only the central record defers to the extra field.
  local.n(0x04034b50, 4).n(45, 2).n(0, 2).n(0, 2).n(0, 4).n(crc, 4).n(content.size(), 4).n(content.size(), 4);
  local.n(name.size(), 2).n(0, 2).str(name).str(content);
  Le extra;
  // Block id 1, then 24 bytes of payload: three 8-byte values for uncompressed size, compressed
  // size and local header offset, in that fixed order. The offset 0 ignores the stub.
  extra.n(1, 2).n(24, 2).n(content.size(), 8).n(content.size(), 8).n(0, 8);
  Le central;
  // All-ones in both size fields and in the offset at the end of the record sends the reader to
  // the extra field for each of them.
  central.n(0x02014b50, 4).n(0x033f, 2).n(45, 2).n(0, 2).n(0, 2).n(0, 4).n(crc, 4).n(0xFFFFFFFF, 4).n(0xFFFFFFFF, 4);
  central.n(name.size(), 2).n(extra.s.size(), 2).n(0, 2).n(0, 2).n(0, 2).n(0100644u << 16, 4).n(0xFFFFFFFF, 4);
  central.str(name).str(extra.s);
  // Recorded position of the central directory: 30 header bytes + 7 of name + 13 of content = 50,
  // while the stub puts it at 150 in the file.
  const std::uint64_t dir_at = local.s.size();
  Le end;
  // The 44 is the length of this record after its first 12 bytes (signature and length field):
  // 2+2+4+4+8+8+8+8. It must change if fields are added.
  end.n(0x06064b50, 4).n(44, 8).n(0x033f, 2).n(45, 2).n(0, 4).n(0, 4).n(1, 8).n(1, 8).n(central.s.size(), 8);
  end.n(dir_at, 8);
  // The locator gives the ZIP64 end record's position, again without the stub: 50 + 81 bytes of
  // central record = 131, though it really lies at 231.
  end.n(0x07064b50, 4).n(0, 4).n(dir_at + central.s.size(), 8).n(1, 4);
  // Counts, size and offset are all-ones here, so the classic end record alone cannot locate the
  // directory.
  end.n(0x06054b50, 4).n(0, 2).n(0, 2).n(0xFFFF, 2).n(0xFFFF, 2).n(0xFFFFFFFF, 4).n(0xFFFFFFFF, 4).n(0, 2);
  const std::string archive = write("z64.zip", std::string(100, '#') + local.s + central.s + end.s);
  expect_entries(archive, {{name, content}});
}

TEST_F(ZipInterop, ReadsDeflate64From7Zip) {
  // Distances beyond 32 KiB and matches longer than 258 bytes use what only Deflate64 has.
  const std::string block = random_text(40000, 9);
  // The second copy of the block lies 45000 bytes after the first and the third 40000 after the
  // second: beyond Deflate's reach of 32768, within Deflate64's 65536.
  const std::string far = block + random_text(5000, 10) + block + block;
  const std::string runs = std::string(300000, 'r') + random_text(100, 11) + std::string(70000, 's');
  write("d64/far.bin", far);
  write("d64/runs.bin", runs);
  write("d64/text.txt", "small text\n");
  const std::string archive = path("d64.zip");
  shell(fmt::format("cd {} && 7zz a -bd -bso0 -tzip -mm=Deflate64 -mx=9 {} far.bin runs.bin text.txt",
                    path("d64").string(), archive));
  expect_entries(archive, {{"far.bin", far}, {"runs.bin", runs}, {"text.txt", "small text\n"}});
  const std::string raw = read_file(archive);
  // Offset 8 of the first local header is the low byte of the method. The check guards against the
  // tool choosing another method, which would leave Deflate64 untested.
  EXPECT_EQ(raw[8], 9) << "the first entry uses method 9";
}

TEST_F(ZipInterop, OurWriterIsReadByUnzipAndPython) {
  const auto now = zip::DosTime::from(std::chrono::system_clock::now());
  const std::string archive = path("ours.zip");
  const std::string big = random_text(300000, 12) + std::string(300000, 'k');
  {
    // The inner block destroys the writer and the sink it owns before any tool opens the archive.
    auto fd = platform::open_file(archive, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(fd);
    zip::Writer w(platform::file_sink(std::move(*fd)));
    ASSERT_TRUE(w.add_directory("dir", {zip::kStored, 0, 040755, now}));
    for (auto [method, name] :
         {std::pair{zip::kDeflate, "dir/deflate.bin"}, {zip::kStored, "stored.bin"}, {zip::kBzip2, "bzip2.bin"}}) {
      // Entries have no closing call of their own: the next start_file, or finish for the last
      // one, ends the entry before it.
      ASSERT_TRUE(w.start_file(name, {method, 6, 0100644, now}));
      // 600000 bytes go in as eight pieces of 70001 and a last one of 39992, so an entry's data
      // may arrive over several calls.
      for (std::size_t i = 0; i < big.size(); i += 70001)
        ASSERT_TRUE(w.write(
            {reinterpret_cast<const std::uint8_t*>(big.data()) + i, std::min<std::size_t>(70001, big.size() - i)}));
    }
    // Two entries started without any write must still come out as valid entries of size 0.
    ASSERT_TRUE(w.start_file("ünïcode.txt", {zip::kDeflate, 6, 0100644, now}));
    ASSERT_TRUE(w.start_file("empty.txt", {zip::kDeflate, 6, 0100644, now}));
    ASSERT_TRUE(w.finish());
  }
  EXPECT_NE(shell("unzip -t " + archive).find("No errors detected"), std::string::npos);
  // testzip prints None when every entry's checksum holds; the names must appear in the order they
  // were added.
  EXPECT_EQ(shell("python3 -c \"import zipfile,sys\n"
                  "z=zipfile.ZipFile('" +
                  archive +
                  "')\n"
                  "print(z.testzip(), [i.filename for i in z.infolist()], len(z.read('bzip2.bin')))\""),
            "None ['dir/', 'dir/deflate.bin', 'stored.bin', 'bzip2.bin', 'ünïcode.txt', 'empty.txt'] 600000\n");
  expect_entries(archive, {{"dir/", ""},
                           {"dir/deflate.bin", big},
                           {"stored.bin", big},
                           {"bzip2.bin", big},
                           {"ünïcode.txt", ""},
                           {"empty.txt", ""}});
}

TEST_F(ZipInterop, ZstdAndXzEntriesRoundTrip) {
  const std::string archive = path("zx.zip");
  const std::string data = random_text(100000, 13) + std::string(400000, 'z');
  {
    auto fd = platform::open_file(archive, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(fd);
    zip::Writer w(platform::file_sink(std::move(*fd)));
    // These two methods are checked only against our own reader, through the commands, and not
    // with an outside tool.
    for (auto [method, name] : {std::pair{zip::kZstd, "a.zst"}, {zip::kXz, "b.xz"}}) {
      ASSERT_TRUE(w.start_file(name, {method, 3, 0100644, {}}));
      ASSERT_TRUE(w.write({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}));
    }
  }  // the destructor finishes the archive
  expect_entries(archive, {{"a.zst", data}, {"b.xz", data}});
  const std::string raw = read_file(archive);
  // 93 is the method number of Zstandard. A round trip alone would also pass if the writer had
  // used some other method.
  EXPECT_EQ(static_cast<unsigned char>(raw[8]), 93);
}

}  // namespace
}  // namespace orbin::testing
