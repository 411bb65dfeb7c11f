// zip_create, and the answers of the three commands to bad input.
#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>

#include "codecs/zip/reader.hpp"
#include "codecs/zip/writer.hpp"
#include "platform/file_io.hpp"
#include "support/crypto_support.hpp"
#include "support/temp_dir.hpp"

namespace orbin::testing {
namespace {

namespace fs = std::filesystem;

// Fixture for archives built by zip_create, by the zip tool or by the writer. Its helpers report
// entries in archive order, which the ordering checks depend on.
class ZipCommands : public CryptoCommands {
 protected:
  std::vector<std::string> names(const std::string& archive) {
    std::vector<std::string> out;
    for (const auto& e : ok("zip_list", {{"path", archive}})) out.push_back(e["name"]);
    return out;
  }
  // The entries' DOS date and time as the archive records them.
  std::vector<std::pair<int, int>> times(const std::string& archive) {
    // Goes to the reader directly because zip_list answers null for the modification time. The
    // results are dereferenced unchecked, so the archive must exist and be valid.
    auto fd = platform::open_file(archive, O_RDONLY);
    auto reader = zip::Reader::open(*platform::file_source(std::move(*fd)));
    std::vector<std::pair<int, int>> out;
    for (const auto& e : reader->entries()) out.emplace_back(e.dos_date, e.dos_time);
    return out;
  }
  // An archive from the zip tool holding `files` (name -> content) in that order.
  std::string tool_archive(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files,
                           const std::string& flags = "") {
    // Files are written below "<name>.d" and zipped from inside it, so the stored names are
    // relative to that folder. Without -r only the listed files become entries, with none for
    // folders. Names go into the shell command unquoted and must hold no spaces or shell
    // characters.
    const fs::path folder = path(name + ".d");
    std::string list;
    for (const auto& [file, content] : files) {
      write(name + ".d/" + file, content);
      list += " " + file;
    }
    const std::string archive = path(name);
    shell(fmt::format("cd {} && zip -q {} {}{}", folder.string(), flags, archive, list));
    return archive;
  }
};

TEST_F(ZipCommands, CreateWalksTheTreeFoldersFirst) {
  write("src/a/b.txt", "bee");
  write("src/a/deep/d.txt", random_text(200000, 1));
  fs::create_directories(path("src/c"));
  write("src/top.txt", "top");
  // Link targets are resolved from the link's own folder. The expected list shows three outcomes:
  // a link to a file becomes a file entry, a link to a folder becomes a folder entry whose content
  // is not walked, and a broken link is left out without failing the command.
  fs::create_symlink("a/b.txt", path("src/link_to_file"));
  fs::create_symlink("a", path("src/link_to_dir"));
  fs::create_symlink("nowhere", path("src/broken"));
  const std::string archive = path("out.zip");
  EXPECT_TRUE(ok("zip_create", {{"sourceDir", path("src")}, {"zipPath", archive}}).is_null());

  const auto got = names(archive);
  std::vector<std::string> sorted = got;
  // The order among siblings is not part of the contract tested here, so the set of names is
  // compared sorted and only parent-before-child is checked on the real order.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"a/", "a/b.txt", "a/deep/", "a/deep/d.txt", "c/", "link_to_dir/",
                                              "link_to_file", "top.txt"}));
  // Pre-order: every folder comes before what it holds.
  const auto at = [&](const std::string& n) { return std::find(got.begin(), got.end(), n) - got.begin(); };
  // `at` gives the entry count for a name that is not found, so a missing child would pass here;
  // the full list above is what catches it.
  EXPECT_LT(at("a/"), at("a/b.txt"));
  EXPECT_LT(at("a/"), at("a/deep/"));
  EXPECT_LT(at("a/deep/"), at("a/deep/d.txt"));

  for (const auto& [name, content] :
       std::vector<std::pair<std::string, std::string>>{{"a/b.txt", "bee"},
                                                        {"a/deep/d.txt", read_file(path("src/a/deep/d.txt"))},
                                                        {"link_to_file", "bee"},
                                                        {"top.txt", "top"}})
    EXPECT_EQ(bytes_of(ok("zip_extract_file", {{"zipPath", archive}, {"entryName", name}})), content);

  const auto stamps = times(archive);
  // All entries share the first one's stamp, whether file or folder. On an empty list all_of is
  // true without calling the lambda, so stamps[0] is not read.
  EXPECT_TRUE(std::all_of(stamps.begin(), stamps.end(), [&](auto t) { return t == stamps[0]; }));
  EXPECT_NE(shell("unzip -t " + archive).find("No errors detected"), std::string::npos);
  // The upper 16 bits of external_attr hold the Unix mode. The set collapses equal entries, so one
  // tuple for files (method 8, Deflate) and one for folders (method 0, stored) means that modes
  // and methods are uniform within each kind.
  const std::string modes = shell(
      "python3 -c \"import zipfile\n"
      "z=zipfile.ZipFile('" +
      archive +
      "')\n"
      "print(sorted(set((i.filename.endswith('/'), oct(i.external_attr>>16), i.compress_type)"
      " for i in z.infolist())))\"");
  EXPECT_EQ(modes, "[(False, '0o100644', 8), (True, '0o40755', 0)]\n");
}

TEST_F(ZipCommands, CreateEdgeCases) {
  // The output inside the tree is left out of itself.
  write("tree/x.txt", "x");
  const std::string inside = path("tree/self.zip");
  ok("zip_create", {{"sourceDir", path("tree")}, {"zipPath", inside}});
  EXPECT_EQ(names(inside), std::vector<std::string>{"x.txt"});
  // Run again over the existing archive: it is replaced, not grown.
  ok("zip_create", {{"sourceDir", path("tree")}, {"zipPath", inside}});
  // This time self.zip was already in the tree when the walk began, so leaving out the output must
  // also hold for a file that existed before.
  EXPECT_EQ(names(inside), std::vector<std::string>{"x.txt"});

  // A file as the source gives one entry with an empty name.
  const std::string single = path("single.zip");
  ok("zip_create", {{"sourceDir", write("one.txt", "only")}, {"zipPath", single}});
  EXPECT_EQ(names(single), std::vector<std::string>{""});

  // An empty folder gives an empty archive.
  fs::create_directories(path("void"));
  ok("zip_create", {{"sourceDir", path("void")}, {"zipPath", path("void.zip")}});
  EXPECT_TRUE(ok("zip_list", {{"path", path("void.zip")}}).empty());

  EXPECT_EQ(err("zip_create", {{"sourceDir", path("missing")}, {"zipPath", path("m.zip")}}),
            fmt::format("Failed to read dir '{}': No such file or directory (os error 2)", path("missing").string()));
  // The source is valid here, so the failure comes from the output side: missing parent folders
  // are not created.
  EXPECT_EQ(err("zip_create", {{"sourceDir", path("tree")}, {"zipPath", path("no/such/dir/x.zip")}}),
            "Failed to create zip: No such file or directory (os error 2)");
}

TEST_F(ZipCommands, ListAndExtractRefuseBadInput) {
  const std::string good = tool_archive("good.zip", {{"src/main.rs", "fn main() {}\n"}, {"Readme", "r"}});
  // No "src/" entry exists in this archive, which the lookup of "src" below relies on.
  EXPECT_EQ(names(good), (std::vector<std::string>{"src/main.rs", "Readme"}));

  // Only the prefix is compared; the detail after it is left open.
  EXPECT_TRUE(err("zip_list", {{"path", write("text.txt", "just some text, no archive here\n")}})
                  .starts_with("Failed to read zip: invalid Zip archive: "));
  EXPECT_EQ(err("zip_list", {{"path", path("missing.zip")}}),
            "Failed to open zip: No such file or directory (os error 2)");
  // A directory can be opened but not read, hence "read zip" where the missing file gives "open
  // zip".
  EXPECT_EQ(err("zip_list", {{"path", dir()}}), "Failed to read zip: Is a directory (os error 21)");

  // The name is checked before the archive is opened (which does not exist here).
  for (const char* bad : {"a/../b", "..", "x..y", "/etc/passwd", "\\windows"})
    EXPECT_EQ(err("zip_extract_file", {{"zipPath", path("missing.zip")}, {"entryName", bad}}),
              "Invalid zip entry name: must not contain '..' or start with '/'")
        << bad;
  // Lookup is exact: case counts, a trailing slash makes another name, and a folder that is merely
  // part of an entry's path is not an entry.
  for (const char* absent : {"readme", "src/main.rs/", "src", "Src/main.rs"})
    EXPECT_EQ(err("zip_extract_file", {{"zipPath", good}, {"entryName", absent}}),
              "Entry not found: specified file not found in archive")
        << absent;

  // Truncated: the end records are gone, or the data is cut short.
  const std::string raw = read_file(good);
  EXPECT_TRUE(err("zip_list", {{"path", write("half.zip", raw.substr(0, raw.size() / 2))}})
                  .starts_with("Failed to read zip: invalid Zip archive: "));
  // One byte less leaves 21 of the end record's 22 bytes, which is already enough to be refused.
  EXPECT_TRUE(err("zip_list", {{"path", write("tail.zip", raw.substr(0, raw.size() - 1))}})
                  .starts_with("Failed to read zip: invalid Zip archive: "));
  EXPECT_TRUE(
      err("zip_list", {{"path", write("empty.zip", "")}}).starts_with("Failed to read zip: invalid Zip archive: "));
}

// Patches a field of the first entry's local header and central record.
std::string patch_both(std::string raw, std::size_t local_at, std::size_t central_at, std::uint32_t value, int width) {
  // Meant for archives with one entry: rfind takes the last central record, which is the first
  // entry's only then. Searching from the end also passes over any equal bytes in the entry data.
  // local_at counts from the start of the file, where the first local header lies, and central_at
  // from the central record.
  const std::size_t central = raw.rfind("PK\x01\x02");
  for (std::size_t at : {local_at, central + central_at})
    for (int i = 0; i < width; ++i) raw[at + i] = static_cast<char>(value >> (8 * i));
  return raw;
}

// Where the first entry's data starts: after its local header's name and extra field.
std::size_t first_data_offset(const std::string& raw) {
  // The casts matter where char is signed: a byte of 0x80 or more would otherwise turn negative
  // and spoil the sum.
  const auto u16 = [&](std::size_t at) {
    return static_cast<unsigned char>(raw[at]) | static_cast<unsigned char>(raw[at + 1]) << 8;
  };
  // The fixed header part is 30 bytes, with the name length at 26 and the extra length at 28. For
  // "data.bin" the data starts at 38 plus the extra field's length.
  return 30 + u16(26) + u16(28);
}

TEST_F(ZipCommands, DamagedEntries) {
  const std::string content = random_text(3000, 2);
  const std::string stored = read_file(tool_archive("stored.zip", {{"data.bin", content}}, "-0"));
  // The second half repeats the first, so deflating pays off and the zip tool does not fall back
  // to storing the entry.
  const std::string deflated = read_file(tool_archive("deflated.zip", {{"data.bin", content + content}}));

  // In a stored entry a changed byte breaks no format rule, so only the checksum can reveal it.
  std::string flipped = stored;
  flipped[first_data_offset(flipped) + 100] ^= 0x20;  // one byte of the stored data
  // `extract_error` is a prefix of the expected answer. "short" declares 2000 bytes for 3000
  // stored ones, "long" 7000 for 6000 inflated ones. Both headers are patched alike, so the error
  // has to come from the data and not from a disagreement between them.
  struct Case {
    std::string name, archive, extract_error;
  } cases[] = {
      {"crc", flipped, "Failed to read entry: invalid checksum"},
      {"short", patch_both(stored, 22, 24, 2000, 4),
       "Failed to read entry: invalid Zip archive: entry data is longer than its declared size"},
      {"long", patch_both(deflated, 22, 24, 7000, 4),
       "Failed to read entry: invalid Zip archive: entry data is shorter than its declared size"},
      {"method", patch_both(stored, 8, 10, 99, 2),
       "Entry not found: unsupported Zip archive: compression method 99 is not supported"},
      {"corrupt",
       [&] {
         std::string s = deflated;
         // A Deflate block starts with one final-block bit and two type bits, lowest first.
         // Setting bits 1 and 2 gives type 3 whatever was there: 0x05 becomes 0x07.
         s[first_data_offset(s)] |= 0x06;  // the first block's type becomes the reserved 3
         return s;
       }(),
       "Failed to read entry: invalid block type"},
  };
  for (const auto& c : cases) {
    // The files stay in place after the loop; the listing check below reads method.zip again.
    const std::string archive = write(c.name + ".zip", c.archive);
    EXPECT_TRUE(err("zip_extract_file", {{"zipPath", archive}, {"entryName", "data.bin"}}).starts_with(c.extract_error))
        << c.name;
  }
  // One entry with an unknown method fails the whole listing instead of being skipped.
  EXPECT_EQ(err("zip_list", {{"path", path("method.zip")}}),
            "Failed to read zip entry: unsupported Zip archive: compression method 99 is not supported");

  const std::string encrypted = tool_archive("secret.zip", {{"a.txt", "x"}, {"b.txt", "y"}}, "-P secret");
  EXPECT_EQ(err("zip_list", {{"path", encrypted}}),
            "Failed to read zip entry: unsupported Zip archive: encrypted entries are not supported");
  // Extraction reports the same cause under the "Entry not found" prefix, also for an entry that
  // is not the first.
  EXPECT_EQ(err("zip_extract_file", {{"zipPath", encrypted}, {"entryName", "b.txt"}}),
            "Entry not found: unsupported Zip archive: encrypted entries are not supported");
}

TEST_F(ZipCommands, DeclaredSizeLimit) {
  // 100 MiB of zeros compresses to little; the limit is on the declared size.
  const std::string archive = path("big.zip");
  {
    auto fd = platform::open_file(archive, O_WRONLY | O_CREAT | O_TRUNC);
    zip::Writer w(platform::file_sink(std::move(*fd)));
    // 1 MiB, written 100 times per entry: exactly 104857600 bytes. `extra` then adds 0 or 1 byte,
    // and the empty write must be accepted too.
    const std::vector<std::uint8_t> zeros(1 << 20);
    for (const auto& [name, extra] : {std::pair{"at_limit", 0}, {"over_limit", 1}}) {
      ASSERT_TRUE(w.start_file(name, {}));
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(w.write(zeros));
      ASSERT_TRUE(w.write(std::span(zeros).first(extra)));
    }
  }
  // The limit is inclusive: 104857600 bytes pass below, and one more is refused.
  EXPECT_EQ(err("zip_extract_file", {{"zipPath", archive}, {"entryName", "over_limit"}}),
            "Zip entry too large: 104857601 bytes (limit: 104857600 bytes)");
  // The raw answer is measured as text, so the test builds no Json array of 104857600 elements.
  auto a = call("zip_extract_file", {{"zipPath", archive}, {"entryName", "at_limit"}});
  // The cut keeps a failure message short, as the text can exceed 200 MB.
  ASSERT_TRUE(a.ok) << a.text.substr(0, 200);
  // n zeros, n - 1 commas and two brackets make 2n + 1, here 209715201.
  EXPECT_EQ(a.text.size(), 2 * 104857600u + 1) << "104857600 zeros, comma-separated, in brackets";
}

TEST(ZipWriter, RefusesEntryDataOver4GiB) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path();
  {
    auto fd = platform::open_file(dir / "large.zip", O_WRONLY | O_CREAT | O_TRUNC);
    zip::Writer w(platform::file_sink(std::move(*fd)));
    ASSERT_TRUE(w.start_file("large", {}));
    // Address space only: the writer refuses before touching the bytes.
    const std::size_t size = (std::size_t{1} << 32);
    // An anonymous mapping gets no memory until it is touched, and MAP_NORESERVE avoids reserving
    // swap for it, so the test can pass 4 GiB without using them.
    void* block = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    auto r = w.write({static_cast<const std::uint8_t*>(block), size});
    ::munmap(block, size);
    // Checked only after the unmapping, because a failed ASSERT returns at once and would leave
    // the block mapped.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Large file option has not been set");
    // The refusal leaves the writer usable: a following empty write succeeds, even with a null
    // pointer.
    EXPECT_TRUE(w.write({static_cast<const std::uint8_t*>(nullptr), 0}));
  }
}

}  // namespace
}  // namespace orbin::testing
