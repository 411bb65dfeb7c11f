// Version order, the release manifest, minisign signatures made by the minisign tool, and
// the unpacking of release archives, each without a network or a window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "platform/file_io.hpp"
#include "support/release_fixture.hpp"
#include "text/semver.hpp"
#include "update/archive.hpp"
#include "update/install_list.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"

namespace orbin {
namespace {

using testing::MinisignSigner;
using testing::TarEntry;
using testing::TempDir;

// Each version must sort strictly below its right-hand neighbour, checked in both directions so
// that a comparison with a flipped or constant sign cannot pass.
TEST(UpdateVersion, FollowsReleaseOrder) {
  // The neighbours pin down semantic version precedence: 0.1.2 < 0.1.10 needs numeric rather than
  // text comparison, alpha.1 < alpha.beta puts numeric identifiers below words, alpha < alpha.1
  // puts the shorter list first, and rc.1 < 1.0.0 puts a pre-release below its release. A new
  // entry has to go in at its sorted place.
  const char* ascending[] = {
      "0.1.2",      "0.1.10",       "0.2.0",         "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",         "1.0.1",
      "1.1.0",      "2.0.0",        "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(ascending[i]);
    auto a = parse_semver(ascending[i]), b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(compare_semver(*a, *b) < 0);
    EXPECT_TRUE(compare_semver(*b, *a) > 0);
  }
  // Build metadata does not order releases.
  EXPECT_TRUE(compare_semver(*parse_semver("1.2.3+a"), *parse_semver("1.2.3+b")) == 0);
  // Although build metadata is ignored when comparing, it survives parsing and printing, so two
  // versions that compare equal can still print differently.
  EXPECT_EQ(to_string(*parse_semver("1.2.3-rc.1+b.7")), "1.2.3-rc.1+b.7");
  // Covers too few and too many numbers, leading zeros in a number and in a numeric pre-release
  // identifier, empty identifiers, and a character outside letters, digits and hyphen. A leading
  // "v" is refused here too, so the manifest reader has to deal with it before or around this
  // parser.
  for (const char* bad :
       {"1.2", "1.2.3.4", "01.2.3", "1.2.3-01", "1.2.3-a..b", "1.2.3-", "1.2.3+", "1.2.3-a_b", "v1.2.3"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

constexpr const char* kManifest = R"({
  "version": "v0.2.0", "notes": "Faster search", "pub_date": "2024-05-01T10:00:00Z",
  "platforms": {"linux-x86_64": {"url": "https://releases.example/orbin-0.2.0.tar.gz", "signature": "c2ln"}}})";

// The version is kept twice: version_text stays as the manifest spells it, "v0.2.0", while the
// parsed version prints as "0.2.0".
TEST(UpdateManifest, ReadsTheReleaseForThisPlatform) {
  auto release = update::read_manifest(kManifest);
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version_text, "v0.2.0");
  EXPECT_EQ(to_string(release->version), "0.2.0");
  EXPECT_EQ(release->notes, "Faster search");
  EXPECT_EQ(release->pub_date, "2024-05-01T10:00:00Z");
  EXPECT_EQ(release->url.href(), "https://releases.example/orbin-0.2.0.tar.gz");
  EXPECT_EQ(release->signature, "c2ln");

  // An optional field may be null, as notes is here, or absent, as pub_date is; both read as
  // empty. A value of the wrong type is an error instead, as the next test shows with a number for
  // notes.
  auto bare = update::read_manifest(
      R"({"version":"1.0.0","notes":null,"platforms":{"linux-x86_64":{"url":"https://a.example/x","signature":"s"}}})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_FALSE(bare->notes);
  EXPECT_FALSE(bare->pub_date);
}

TEST(UpdateManifest, RefusesWhatItCannotUse) {
  // A valid platforms member without the outer braces, so that a case can join it to a broken
  // version or notes and have just that one fault.
  const std::string entry = R"("platforms":{"linux-x86_64":{"url":"https://a.example/x","signature":"s"}})";
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {"not json", "the release manifest is malformed: [json.exception.parse_error.101]"},
      {"[]", "the release manifest is malformed: not a JSON object"},
      {"{" + entry + "}", "the release manifest is malformed: \"version\" is missing"},
      {R"({"version":"0.2",)" + entry + "}",
       "the release manifest is malformed: the version \"0.2\" is not a semantic version"},
      {R"({"version":"0.2.0","notes":7,)" + entry + "}",
       "the release manifest is malformed: \"notes\" is not a string"},
      {R"({"version":"0.2.0"})", "the release manifest is malformed: \"platforms\" is not an object"},
      {R"({"version":"0.2.0","platforms":{"darwin-aarch64":{"url":"https://a.example/x","signature":"s"}}})",
       "the release manifest has no entry for linux-x86_64"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
       "the release manifest is malformed: \"url\" is missing"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://a.example/x"}}})",
       "the release manifest is malformed: \"signature\" is missing"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"http://a.example/x","signature":"s"}}})",
       "the update's address is not https: http://a.example/x"},
  };
  // The expected text is compared as a prefix, because the JSON library adds its own details after
  // the error id in the first case. A message shorter than the expected text still fails, since
  // substr then returns all of it.
  for (const auto& c : cases) {
    auto release = update::read_manifest(c.json);
    ASSERT_FALSE(release) << c.json;
    EXPECT_EQ(release.error().substr(0, c.error.size()), c.error) << c.json;
  }
}

// ---- minisign ---------------------------------------------------------------------------------

class MinisignTest : public ::testing::Test {
 protected:
  // Runs the steps in order (key, signature, open, check) and returns the first error unchanged,
  // so a test can tell from the message which step refused. The descriptor is owned here and stays
  // open until verify_file has returned.
  Result<void> verify(const std::string& file, const std::string& signature_text, const std::string& key_text) {
    auto key = update::parse_public_key(key_text);
    if (!key) return fail(key.error());
    auto signature = update::parse_signature(signature_text);
    if (!signature) return fail(signature.error());
    auto fd = platform::open_file(file, O_RDONLY);
    if (!fd) return fail(fd.error());
    return update::verify_file(fd->get(), *signature, *key, 1 << 20);
  }

  // Members are initialised in the order they are declared, so dir has to stay above file, whose
  // initialiser writes into it. The test framework builds a new fixture for each test, so neither
  // files nor the signer carry over.
  TempDir dir;
  MinisignSigner signer;
  std::string file = dir.write("release.tar.gz", std::string(300000, 'r') + "end");
};

// Signs the same file in the legacy and the prehashed form and expects the parser to tell them
// apart from the signature alone. The key id prints as hex with its bytes reversed: F0 0D F1 7D 71
// BB 14 02 becomes 0214BB717DF10DF0, and dropping the leading zero gives 214BB717DF10DF0.
TEST_F(MinisignTest, AcceptsBothFormsOfTheTool) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    std::string signature = signer.sign(file, "timestamp:1 file:release.tar.gz", legacy);
    auto parsed = update::parse_signature(signature);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_EQ(parsed->trusted_comment, "timestamp:1 file:release.tar.gz");
    EXPECT_TRUE(verify(file, signature, signer.public_key()));
    // The manifest may carry the file's base64 text instead.
    EXPECT_TRUE(verify(file, testing::base64_of(signature), signer.public_key()));
  }
  // The key id reads as the key file's comment shows it.
  auto key = update::parse_public_key(signer.public_key());
  ASSERT_TRUE(key);
  // The newline after the id makes the match cover the end of the comment line, so an id cut short
  // at its end would not be found.
  EXPECT_NE(signer.public_key_file().find("minisign public key " + update::key_id_text(key->key_id) + "\n"),
            std::string::npos)
      << signer.public_key_file();
  // One key in 16 has a zero top digit, which the tool's comment leaves out: this one always has.
  EXPECT_EQ(update::key_id_text({0xF0, 0x0D, 0xF1, 0x7D, 0x71, 0xBB, 0x14, 0x02}), "214BB717DF10DF0");
}

TEST_F(MinisignTest, RefusesChangedFilesCommentsAndOtherKeys) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    std::string signature = signer.sign(file, "release 0.2.0", legacy);

    // Same length as the signed file, with just the last of its 300003 bytes changed, so neither a
    // size comparison nor a check that stops early would notice.
    std::string changed = dir.write("changed.tar.gz", std::string(300000, 'r') + "enD");
    EXPECT_EQ(verify(changed, signature, signer.public_key()).error(), "the signature does not match the file");

    std::string comment_changed = signature;
    // Both texts are 13 characters, so the layout of the signature file is unchanged. The file's
    // own signature still matches, which leaves the separate signature over the comment as the one
    // thing that can fail.
    comment_changed.replace(comment_changed.find("release 0.2.0"), 13, "release 9.9.9");
    EXPECT_EQ(verify(file, comment_changed, signer.public_key()).error(),
              "the trusted comment does not match its signature");

    MinisignSigner other;
    auto mine = update::parse_public_key(signer.public_key());
    auto theirs = update::parse_public_key(other.public_key());
    ASSERT_TRUE(mine && theirs);
    std::string by_other = other.sign(file, "release 0.2.0", legacy);
    // The key ids are compared before any cryptography, so a wrong key is reported by name rather
    // than as a file that does not match.
    EXPECT_EQ(verify(file, by_other, signer.public_key()).error(),
              "signed with the key " + update::key_id_text(theirs->key_id) + ", not with the configured key " +
                  update::key_id_text(mine->key_id));

    // Another key's signature relabelled with this key's id still fails the Ed25519 check.
    auto relabelled = update::parse_signature(by_other);
    ASSERT_TRUE(relabelled);
    // With the id overwritten the early id comparison passes. The comment was signed by the other
    // key as well, so the expected message also shows that the file's signature is checked before
    // the comment's.
    relabelled->key_id = mine->key_id;
    // The relabelled signature exists just as a parsed value, so this calls verify_file directly
    // instead of the fixture's verify, which takes text.
    auto fd = platform::open_file(file, O_RDONLY);
    ASSERT_TRUE(fd);
    EXPECT_EQ(update::verify_file(fd->get(), *relabelled, *mine, 1 << 20).error(),
              "the signature does not match the file");
  }
}

// A public key is passed as the base64 of a whole two-line key file, so it can fail at the outer
// base64, at the line count, or at the length of the inner key. Comparing rfind(text, 0) with 0
// means "starts with", leaving the decoder's details open.
TEST(Minisign, RefusesMalformedKeysAndSignatures) {
  EXPECT_EQ(update::parse_public_key("not base64!").error().rfind("invalid public key: Invalid symbol", 0), 0u);
  EXPECT_EQ(update::parse_public_key(testing::base64_of("one line only\n")).error(),
            "invalid public key: not a comment line and a key line");
  EXPECT_EQ(update::parse_public_key(testing::base64_of("untrusted comment: k\nRWQ=\n")).error(),
            "invalid public key: not an Ed25519 key of 42 bytes");
  EXPECT_EQ(update::parse_signature("untrusted comment: x\nAAAA\n").error(),
            "invalid signature: not the four lines of a signature file");
  // Four lines with valid base64 get past the line count, but AAAA decodes to just three bytes,
  // too few for a signature.
  EXPECT_EQ(update::parse_signature("untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n").error(),
            "invalid signature: wrong length");
}

// ---- the list of entries ---------------------------------------------------------------------

TEST(UpdateInstallList, ReadsPathsInsideTheFolderOnly) {
  // A leading "./" and a trailing slash are dropped, the empty line is skipped, spaces in a name
  // are kept, and the last line counts without a newline.
  auto listed = update::read_install_list("orbin\n./resources/\n\nresources/a b.txt\nresources/extension-host/x.cjs");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed,
            (std::set<std::string>{"orbin", "resources", "resources/a b.txt", "resources/extension-host/x.cjs"}));
  // "./" is refused although "./resources/" is accepted, because nothing is left of it once
  // trimmed. Inner empty, "." and ".." steps are refused rather than resolved, and the message
  // quotes the line as it was written.
  for (const char* bad : {"/usr/bin/git", "..", "resources/../../x", "a//b", "./", "a/./b"}) {
    SCOPED_TRACE(bad);
    auto refused = update::read_install_list(std::string("orbin\n") + bad + "\n");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("line 2 is not a path inside the folder: '{}'", bad));
  }
}

// ---- archives ---------------------------------------------------------------------------------

Result<void> unpack(const std::string& archive, const std::filesystem::path& into) {
  auto fd = platform::open_file(archive, O_RDONLY);
  if (!fd) return fail(fd.error());
  return update::unpack_tar_gz(fd->get(), into);
}

TEST(UpdateArchive, UnpacksFilesFoldersAndLinksInside) {
  TempDir dir;
  std::string archive = dir.at("ok.tar.gz");
  // The names mix "./" prefixes with bare ones, and both land in the same tree. No entry creates
  // resources/sub, so unpacking has to make that parent folder for the link itself.
  testing::write_tar_gz(
      archive, {TarEntry::folder("./"), TarEntry::file("./orbin", "#!/bin/sh\necho new\n", 0755),
                TarEntry::folder("./resources/"), TarEntry::file("./resources/a.txt", "a", 04644),
                TarEntry::symlink("resources/link", "a.txt"), TarEntry::symlink("resources/sub/up", "../a.txt"),
                TarEntry::hard_link("resources/same", "resources/a.txt"),
                // A chain of links that ends inside, and one back to the top.
                TarEntry::symlink("top", "."), TarEntry::symlink("via", "top/resources/sub/up")});
  std::filesystem::path into = dir.mkdir("into");
  ASSERT_TRUE(unpack(archive, into));
  auto tree = testing::tree_of(into);
  // A tree value is the octal mode, then the content or link target: 100 at the front marks a
  // regular file and 120 a symbolic link.
  EXPECT_EQ(tree["orbin"], "100755 #!/bin/sh\necho new\n");
  // Set-id bits are never unpacked.
  EXPECT_EQ(tree["resources/a.txt"], "100644 a");
  EXPECT_EQ(tree["resources/link"], "120777 a.txt");
  EXPECT_EQ(tree["resources/sub/up"], "120777 ../a.txt");
  EXPECT_EQ(tree["resources/same"], "100644 a");
  // Reads through the whole chain: via goes to top, which is the folder itself, then to
  // resources/sub/up, which points at ../a.txt and so ends at resources/a.txt.
  EXPECT_EQ(testing::read_whole_file(into / "via"), "a");
}

TEST(UpdateArchive, RefusesEntriesThatLeaveTheFolder) {
  struct Case {
    TarEntry entry;
    std::string error;
  };
  // A symbolic link's target is resolved from the link's own folder, so from resources it takes
  // two ".." steps to get out. A hard link's target is resolved from the top of the archive, so
  // one step is enough.
  const Case cases[] = {
      {TarEntry::file("../evil", "x"), "the update archive entry '../evil' leaves the install folder"},
      {TarEntry::file("resources/../../evil", "x"),
       "the update archive entry 'resources/../../evil' leaves the install folder"},
      {TarEntry::file("/tmp/evil", "x"), "the update archive entry '/tmp/evil' leaves the install folder"},
      {TarEntry::symlink("resources/out", "../../outside"),
       "the update archive entry 'resources/out' leaves the install folder"},
      {TarEntry::symlink("resources/abs", "/etc/passwd"),
       "the update archive entry 'resources/abs' leaves the install folder"},
      {TarEntry::hard_link("resources/hard", "../outside"),
       "the update archive entry 'resources/hard' leaves the install folder"},
      {TarEntry::special("resources/fifo", AE_IFIFO),
       "the update archive entry 'resources/fifo' is not a file, folder or link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.name);
    TempDir dir;
    std::string archive = dir.at("bad.tar.gz");
    testing::write_tar_gz(archive, {TarEntry::file("orbin", "new", 0755), c.entry});
    // The extra box level gives a one-step escape somewhere to land that the count below covers.
    // The two expected entries are into and the orbin unpacked before the bad entry, so a refusal
    // leaves earlier files in place and the caller must discard the folder.
    std::filesystem::path into = dir.mkdir("box/into");
    auto unpacked = unpack(archive, into);
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error(), c.error);
    // Nothing was written outside the folder.
    EXPECT_EQ(testing::tree_of(dir.path() / "box").size(), 2u);
  }
  // Links taken through the links made before them, as the file system will: each alone reads
  // as inside.
  struct Chain {
    const char* what;
    std::vector<TarEntry> entries;
    std::string error;
  };
  // In the first chain sub/b is the top, so sub/b/sub/b is the top again and the last ".." leaves
  // it. In the second, d/c/../.. reads as the top until d becomes ".", after which it ends one
  // level above. The expected names imply an order: a hard link is checked when it is reached, so
  // 'h' is reported, while symbolic links are judged against the finished set, so 'a' is reported
  // although d came later.
  const Chain chains[] = {
      {"through a link to the top",
       {TarEntry::folder("sub"), TarEntry::symlink("sub/b", ".."), TarEntry::symlink("a", "sub/b/sub/b/..")},
       "the update archive entry 'a' leaves the install folder"},
      // Made first, it leads inside; the later link changes where its steps go.
      {"changed by a later link",
       {TarEntry::symlink("a", "d/c/../.."), TarEntry::symlink("d", ".")},
       "the update archive entry 'a' leaves the install folder"},
      {"a loop",
       {TarEntry::symlink("x", "y"), TarEntry::symlink("y", "x")},
       "the update archive entry 'x' is a loop of links"},
      // The system follows links on the way to a hard link's target.
      {"a hard link through links",
       {TarEntry::symlink("a", "d/c/../.."), TarEntry::symlink("d", "."), TarEntry::hard_link("h", "a/etc/passwd")},
       "the update archive entry 'h' leaves the install folder"},
  };
  for (const auto& c : chains) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string archive = dir.at("chain.tar.gz");
    testing::write_tar_gz(archive, c.entries);
    auto unpacked = unpack(archive, dir.mkdir("box/into"));
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error(), c.error);
  }

  // A link the archive made cannot be written through, even one pointing inside.
  TempDir dir;
  std::string archive = dir.at("through.tar.gz");
  // lib/x would end up at resources/x, inside the folder, yet it is still refused, so a release
  // archive has to name files by their real folders.
  testing::write_tar_gz(archive, {TarEntry::symlink("lib", "resources"), TarEntry::file("lib/x", "x")});
  auto through = unpack(archive, dir.mkdir("into"));
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().rfind("the update cannot be unpacked: ", 0), 0u) << through.error();

  // Input that is no archive gets a different prefix from a failed write, which keeps a damaged
  // download apart from a problem while unpacking.
  std::string garbage = dir.write("garbage.tar.gz", "not an archive at all");
  EXPECT_EQ(unpack(garbage, dir.mkdir("into2")).error().rfind("the update archive cannot be read: ", 0), 0u);
}

}  // namespace
}  // namespace orbin
