// The self-update end to end against a real HTTPS server on 127.0.0.1: a certificate and a
// minisign key made when the test runs, release archives signed by the minisign tool, and a
// temporary install folder that is either replaced whole or left exactly as it was.
#include "update/updater.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "config/app_context.hpp"
#include "core/json.hpp"
#include "support/build_paths.hpp"
#include "support/http_server.hpp"
#include "support/release_fixture.hpp"
#include "update/installer.hpp"
#include "update/session.hpp"

namespace orbin {
namespace {

namespace fs = std::filesystem;
using testing::HttpConnection;
using testing::HttpTestRequest;
using testing::TarEntry;
using testing::TempDir;
using update::UpdateStep;

// The minisign tool writes the signed file's name into its trusted comment, and the updater
// compares that with the version the manifest offers. The archive is therefore written to disk
// under this name, whatever path the server offers it at.
constexpr const char* kArchiveName = "orbin-0.2.0-linux-x86_64.tar.gz";
// What the installed folder may hold: a file not named here makes the updater refuse the folder.
// The list itself need not be named. Keep this in step with the files the constructor writes.
constexpr const char* kInstalledList = "orbin\nresources/\nresources/old.txt\n";

// Gives each test a fresh 0.1.2 install, a signed 0.2.0 release and an HTTPS server that offers
// it. A test then serves another body or alters settings and runs the updater. The install sits in
// a folder named box, so that anything left beside it can be counted.
class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    dir.write("box/install/.orbin-install", kInstalledList);
    dir.write("box/install/orbin", "#!/bin/sh\necho 0.1.2\n");
    fs::permissions(install_dir() / "orbin", fs::perms(0755));
    dir.write("box/install/resources/old.txt", "old");
    // Set outright, so the umask has no say and the mode differs from the owner-only one used for
    // unpacking.
    fs::permissions(install_dir(), fs::perms(0755));
    installed = testing::tree_of(install_dir());
    install_mode = fs::status(install_dir()).permissions();

    artifact = release_archive(kArchiveName, {TarEntry::file(".orbin-install", release_list),
                                              TarEntry::file("orbin", "#!/bin/sh\necho 0.2.0\n", 0755),
                                              TarEntry::folder("resources"), TarEntry::file("resources/new.txt", "new"),
                                              TarEntry::file("resources/extension-host/server.cjs", "// host")});
    // The tool's own trusted comment: the time and the archive's name.
    signature = signer.sign(dir.at(kArchiveName));
    serve("/release.tar.gz", artifact);
    // The signature travels as base64 here, and as the tool's plain text in the tests that serve a
    // manifest of their own; a download accepts both.
    serve("/latest.json", manifest("0.2.0", server.url("/release.tar.gz"), testing::base64_of(signature)));

    settings.endpoint = server.url("/latest.json");
    settings.public_key = signer.public_key();
    settings.current_version = *parse_semver("0.1.2");
    settings.install_dir = install_dir();
    settings.executable_name = "orbin";
    settings.staging_root = dir.mkdir("staging");
    settings.client.allow_loopback_for_tests = true;
    settings.client.ca_file_for_tests = certificate.cert_file;
  }

  // Writes the archive under its release name and answers its bytes.
  std::string release_archive(const std::string& name, const std::vector<TarEntry>& entries) {
    fs::create_directories(fs::path(dir.at(name)).parent_path());
    testing::write_tar_gz(dir.at(name), entries);
    return testing::read_whole_file(dir.at(name));
  }

  static std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
    return Json{{"version", version},
                {"notes", "Faster search"},
                {"pub_date", "2024-05-01T10:00:00Z"},
                {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}}
        .dump();
  }

  // Replaces whatever the path held. The server answers while the test's own thread waits in the
  // updater, so bodies is shared between threads and guarded by mutex.
  void serve(const std::string& path, std::string body) {
    std::lock_guard lock(mutex);
    bodies[path] = std::move(body);
  }

  // Looks the path up in bodies and answers 404 when it is not there. Two paths misbehave by name:
  // /truncated.tar.gz and /stalled.tar.gz announce the whole length and then send less, whichever
  // body was served for them.
  void answer(const HttpTestRequest& request, HttpConnection& connection) {
    std::unique_lock lock(mutex);
    auto it = bodies.find(request.target);
    if (it == bodies.end()) return connection.respond(404, "no such file");
    std::string body = it->second;
    // The body was copied under the lock, which is given up before sending: a stalled answer can
    // last ten seconds, and serve() would have to wait that long.
    lock.unlock();
    if (request.target == "/truncated.tar.gz") {
      // The length of the whole archive, then half of it and the end of the connection.
      connection.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", body.size()));
      connection.send(std::string_view(body).substr(0, body.size() / 2));
      return;
    }
    if (request.target == "/stalled.tar.gz") {
      // A start, then a byte now and then until the client gives up.
      connection.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", body.size()));
      connection.send(std::string_view(body).substr(0, 100));
      // About ten bytes a second for at most ten seconds. send answers false once the client has
      // closed the connection, which ends the loop sooner.
      for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!connection.send("x")) return;
      }
      return;
    }
    connection.respond(200, body);
  }

  fs::path install_dir() const { return dir.path() / "box/install"; }

  // The install folder exactly as it was, and nothing left beside it or in the staging folder.
  void expect_untouched() {
    EXPECT_EQ(testing::tree_of(install_dir()), installed);
    EXPECT_EQ(testing::tree_of(dir.path() / "staging").size(), 0u);
    // One more than the install's own entries: the extra one is the install folder itself, seen
    // from box. An old or half-unpacked folder left beside it would raise the count.
    EXPECT_EQ(testing::tree_of(dir.path() / "box").size(), installed.size() + 1);
  }

  // How many times the server was asked for `target`.
  std::size_t asked_for(const std::string& target) const {
    std::size_t count = 0;
    for (const auto& request : server.requests()) count += request.target == target;
    return count;
  }

  // Checks and downloads in one go, so an error from either step comes back the same way. events
  // may be null when a test does not look at the progress.
  Result<std::unique_ptr<update::StagedUpdate>> download(std::vector<update::DownloadProgress>* events = nullptr) {
    auto release = update::fetch_release(settings);
    if (!release) return fail(release.error());
    return update::download_update(settings, *release, [&](const update::DownloadProgress& p) {
      if (events) events->push_back(p);
    });
  }

  // Members are built in this order and destroyed in reverse. The certificate is written into dir,
  // the server takes the certificate's address, and its handler uses mutex and bodies, so these
  // four have to stand before server.
  TempDir dir;
  testing::TestCertificate certificate = testing::make_test_certificate(dir.path());
  testing::MinisignSigner signer;
  std::mutex mutex;
  std::map<std::string, std::string> bodies;
  testing::TestHttpServer server{[this](const HttpTestRequest& r, HttpConnection& c) { answer(r, c); }, &certificate};
  std::map<std::string, std::string> installed;
  fs::perms install_mode;
  const std::string release_list =
      "orbin\nresources/\nresources/new.txt\nresources/extension-host/\nresources/extension-host/server.cjs\n";
  std::string artifact;
  std::string signature;
  update::UpdaterSettings settings;
};

// The normal path, step by step: fetch_release reads the manifest, download_update stages and
// verifies the archive, and install_update puts it in the folder's place. The install is compared
// between the last two, so a download that already changed it would be caught.
TEST_F(UpdaterTest, FindsDownloadsVerifiesAndInstallsANewerRelease) {
  auto release = update::fetch_release(settings);
  ASSERT_TRUE(release) << release.error();
  EXPECT_TRUE(update::is_newer(*release, settings));
  EXPECT_EQ(release->version_text, "0.2.0");
  EXPECT_EQ(release->notes, "Faster search");
  EXPECT_EQ(release->pub_date, "2024-05-01T10:00:00Z");

  std::vector<update::DownloadProgress> events;
  auto staged =
      update::download_update(settings, *release, [&](const update::DownloadProgress& p) { events.push_back(p); });
  ASSERT_TRUE(staged) << staged.error();
  // Started with the length, pieces adding up to it, then finished.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().kind, update::DownloadProgress::Kind::Started);
  EXPECT_EQ(events.front().content_length, artifact.size());
  EXPECT_EQ(events.back().kind, update::DownloadProgress::Kind::Finished);
  std::uint64_t sum = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, update::DownloadProgress::Kind::Progress);
    sum += events[i].chunk_length;
  }
  EXPECT_EQ(sum, artifact.size());
  // Staged in a folder of its own that only the owner can enter; the install is not touched yet.
  fs::path staging = (*staged)->file().parent_path();
  EXPECT_EQ(staging.parent_path(), dir.path() / "staging");
  EXPECT_EQ(fs::status(staging).permissions(), fs::perms::owner_all);
  EXPECT_EQ(testing::tree_of(install_dir()), installed);

  auto installed_now = update::install_update(settings, **staged);
  ASSERT_TRUE(installed_now) << installed_now.error();
  auto tree = testing::tree_of(install_dir());
  // tree_of gives each file as its mode and its content, so these lines also check that the
  // program stays executable.
  EXPECT_EQ(tree["orbin"], "100755 #!/bin/sh\necho 0.2.0\n");
  EXPECT_EQ(tree["resources/new.txt"], "100644 new");
  EXPECT_EQ(tree["resources/extension-host/server.cjs"], "100644 // host");
  // A file that just the old release had is gone: the folder is replaced, not merged into.
  EXPECT_EQ(tree.count("resources/old.txt"), 0u);
  // The release's list comes along, so the next update finds the folder its own.
  EXPECT_EQ(tree[".orbin-install"], "100644 " + release_list);
  EXPECT_TRUE(update::check_install_folder(install_dir())) << update::check_install_folder(install_dir()).error();
  // The new folder takes the old one's mode, not the private one it was unpacked with.
  EXPECT_EQ(fs::status(install_dir()).permissions(), install_mode);
  // Neither the old folder nor the unpacked one is left beside it.
  EXPECT_EQ(testing::tree_of(dir.path() / "box").size(), tree.size() + 1);
  // The staging folder may last as long as the StagedUpdate does, so the count is taken after that
  // is destroyed.
  staged->reset();
  EXPECT_EQ(testing::tree_of(dir.path() / "staging").size(), 0u);
  // Both the manifest and the archive were asked for naming the editor as the client.
  for (const auto& request : server.requests())
    EXPECT_EQ(request.header("User-Agent"), "Orbin/" + config::build_app_context().configuration.version.value())
        << request.target;
}

// 0.1.2-rc.1 is older than 0.1.2, as a pre-release sorts before its release. The signature still
// names 0.2.0, so the expected error also shows that the version is compared before the
// signature's name.
TEST_F(UpdaterTest, AnEqualOrOlderReleaseIsNoUpdate) {
  for (const char* version : {"0.1.2", "0.1.1", "0.1.2-rc.1", "0.0.9"}) {
    SCOPED_TRACE(version);
    serve("/latest.json", manifest(version, server.url("/release.tar.gz"), signature));
    auto release = update::fetch_release(settings);
    ASSERT_TRUE(release) << release.error();
    EXPECT_FALSE(update::is_newer(*release, settings));
    auto staged = update::download_update(settings, *release, nullptr);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), fmt::format("the release {} is not newer than the installed version 0.1.2", version));
    expect_untouched();
  }
}

TEST_F(UpdaterTest, RefusedDownloadsLeaveTheInstallAsItWas) {
  testing::MinisignSigner other;
  std::string tampered = artifact;
  // One flipped bit keeps the length the same, so the signature alone can tell the two apart.
  tampered[tampered.size() / 2] ^= 0x01;
  std::string comment_changed = signature;
  // "timestamp:" is 10 characters, so this is the first digit of the time. Another digit in its
  // place leaves the comment well formed, and the signature over the comment is what fails.
  auto digit = comment_changed.find("timestamp:") + 10;
  comment_changed[digit] = comment_changed[digit] == '1' ? '2' : '1';
  struct Case {
    const char* what;
    std::string path;
    std::string body;
    std::string signature;
    std::string error;
  };
  auto mine = update::parse_public_key(signer.public_key());
  auto theirs = update::parse_public_key(other.public_key());
  ASSERT_TRUE(mine && theirs);
  const Case cases[] = {
      {"tampered artifact", "/tampered.tar.gz", tampered, signature,
       "the update's signature does not verify: the signature does not match the file"},
      {"another key", "/other.tar.gz", artifact, other.sign(dir.at(kArchiveName)),
       "the update's signature does not verify: signed with the key " + update::key_id_text(theirs->key_id) +
           ", not with the configured key " + update::key_id_text(mine->key_id)},
      {"tampered trusted comment", "/comment.tar.gz", artifact, comment_changed,
       "the update's signature does not verify: the trusted comment does not match its signature"},
      {"truncated download", "/truncated.tar.gz", artifact, signature, "the update download failed: "},
      {"missing artifact", "/missing.tar.gz", "", signature,
       "the update download failed: the update server answered with status 404"},
      {"malformed signature", "/release.tar.gz", artifact, "untrusted comment: x\nAAAA\n",
       "the update cannot be verified: invalid signature: not the four lines of a signature file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.path != "/missing.tar.gz") serve(c.path, c.body);
    serve("/latest.json", manifest("0.2.0", server.url(c.path), c.signature));
    auto staged = download();
    ASSERT_FALSE(staged);
    // Compared as far as the expected text goes, because the message for a truncated transfer
    // continues with a cause the table leaves open.
    EXPECT_EQ(staged.error().substr(0, c.error.size()), c.error) << staged.error();
    expect_untouched();
  }
}

// The manifest is not signed, the trusted comment is: an older release's archive and signature
// served as a newer release are refused before anything is downloaded.
TEST_F(UpdaterTest, TheSignatureMustNameTheReleaseTheManifestOffers) {
  // A genuine older release, signed below with the configured key, so the name in the signature is
  // all that gives it away.
  std::string older = release_archive(
      "orbin-0.1.5-linux-x86_64.tar.gz",
      {TarEntry::file(".orbin-install", "orbin\n"), TarEntry::file("orbin", "#!/bin/sh\necho 0.1.5\n", 0755)});
  serve("/older.tar.gz", older);
  struct Case {
    std::optional<std::string> comment;  // none: the tool's own, naming the file signed
    std::string file;
    std::string refusal;  // empty: accepted
  };
  // The name has to match as a whole: .bak after the right file name and -rc.1 after the right
  // version are both refused. A v before the version is accepted.
  const Case cases[] = {
      {std::nullopt, "orbin-0.1.5-linux-x86_64.tar.gz",
       "the signature is for orbin-0.1.5-linux-x86_64.tar.gz, not for release 0.2.0"},
      {"timestamp:1\tfile:orbin-0.2.0-linux-x86_64.tar.gz.bak", "orbin-0.1.5-linux-x86_64.tar.gz",
       "the signature is for orbin-0.2.0-linux-x86_64.tar.gz.bak, not for release 0.2.0"},
      {"version:0.1.5", "orbin-0.1.5-linux-x86_64.tar.gz", "the signature is for version:0.1.5, not for release 0.2.0"},
      {"orbin 0.2.0-rc.1", "orbin-0.1.5-linux-x86_64.tar.gz",
       "the signature is for orbin 0.2.0-rc.1, not for release 0.2.0"},
      // The name or the version of the release itself.
      {std::nullopt, kArchiveName, ""},
      {"timestamp:1\tfile:orbin-0.2.0-linux-x86_64.tar.gz", kArchiveName, ""},
      {"version:0.2.0", kArchiveName, ""},
      {"orbin v0.2.0", kArchiveName, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment.value_or("(the tool's own)") + " over " + c.file);
    std::string path = c.file == kArchiveName ? "/release.tar.gz" : "/older.tar.gz";
    // Requests pile up over the cases, so a refusal is checked against the count taken here: no
    // change means the archive was not asked for.
    const std::size_t asked_before = asked_for(path);
    serve("/latest.json", manifest("0.2.0", server.url(path), signer.sign(dir.at(c.file), c.comment)));
    auto staged = download();
    if (c.refusal.empty()) {
      EXPECT_TRUE(staged) << staged.error();
      // An accepted update still holds its staging folder here, so expect_untouched would fail.
      continue;
    }
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), c.refusal);
    EXPECT_EQ(asked_for(path), asked_before);
    expect_untouched();
  }
}

TEST_F(UpdaterTest, TheCheckRefusesWhatItCannotTrust) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  };
  // Each of these fails in fetch_release, even a wrong archive address, so no case gets as far as
  // a download. Some messages are given just up to the point where the underlying cause begins.
  const Case cases[] = {
      {"an http endpoint", [&] { settings.endpoint = "http://127.0.0.1:1/latest.json"; },
       "the update endpoint is not an https address: http://127.0.0.1:1/latest.json"},
      {"an http artifact", [&] { serve("/latest.json", manifest("0.2.0", "http://127.0.0.1/x.tar.gz", signature)); },
       "the update's address is not https: http://127.0.0.1/x.tar.gz"},
      {"a malformed manifest", [&] { serve("/latest.json", "{\"version\": "); }, "the release manifest is malformed: "},
      {"no manifest", [&] { settings.endpoint = server.url("/nothing.json"); },
       "the update check failed: the update server answered with status 404"},
      {"an unreachable endpoint", [&] { settings.endpoint = "https://127.0.0.1:1/latest.json"; },
       "the update check failed: "},
      // The seams matter: without them loopback is refused and the test certificate is not trusted.
      {"loopback without the test seam", [&] { settings.client.allow_loopback_for_tests = false; },
       "the update check failed: requests to loopback/unspecified addresses are blocked"},
      {"the certificate without the test seam", [&] { settings.client.ca_file_for_tests.clear(); },
       "the update check failed: SSL certificate problem"},
  };
  // The cases change settings and /latest.json in place. Both are put back before each arrange, so
  // that one case's fault cannot cause the next one's error.
  const update::UpdaterSettings original = settings;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    settings = original;
    serve("/latest.json", manifest("0.2.0", server.url("/release.tar.gz"), signature));
    c.arrange();
    auto release = update::fetch_release(settings);
    ASSERT_FALSE(release);
    EXPECT_EQ(release.error().substr(0, c.error.size()), c.error) << release.error();
  }
}

// These archives are properly signed, so the download accepts them; their entries are judged in
// install_update. The refusal must come before the installed folder is replaced.
TEST_F(UpdaterTest, AnArchiveThatIsNotAWholeReleaseIsNotInstalled) {
  // Names sub, sub/b and a as well, so the chained links are refused for where they lead and not
  // for being unlisted.
  const TarEntry list = TarEntry::file(".orbin-install", "orbin\nresources\nresources/new.txt\nsub\nsub/b\na\n");
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
    std::string error;
  };
  // In the chained case sub/b points at .., which from sub is the top folder. The target of a then
  // goes to the top through sub/b, to the top again through the next sub/b, and above it with the
  // last .. part. Read as plain text, the same target ends at sub/b/sub, which looks inside.
  const Case cases[] = {
      {"no executable",
       {list, TarEntry::file("resources/new.txt", "new")},
       "the update archive holds no executable 'orbin'"},
      {"an escaping entry",
       {list, TarEntry::file("orbin", "x", 0755), TarEntry::file("../install/orbin", "evil", 0755)},
       "the update archive entry '../install/orbin' leaves the install folder"},
      // Each link alone reads as inside; the second, taken through the first, leads above the top.
      {"chained links",
       {list, TarEntry::file("orbin", "x", 0755), TarEntry::folder("sub"), TarEntry::symlink("sub/b", ".."),
        TarEntry::symlink("a", "sub/b/sub/b/..")},
       "the update archive entry 'a' leaves the install folder"},
      {"no list of entries",
       {TarEntry::file("orbin", "x", 0755)},
       "the update archive holds no list of its entries (.orbin-install)"},
      {"an entry its list leaves out",
       {list, TarEntry::file("orbin", "x", 0755), TarEntry::file("resources/new.txt", "new"),
        TarEntry::file("resources/extra.txt", "extra")},
       "the update archive's list of entries does not name 'resources/extra.txt'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = fmt::format("/bad-{}.tar.gz", &c - cases);
    // The same file name in a folder of its own: the signature still names release 0.2.0, and the
    // good archive from the constructor is not overwritten.
    serve(path, release_archive(fmt::format("bad/{}", kArchiveName), c.entries));
    serve("/latest.json",
          manifest("0.2.0", server.url(path), signer.sign(dir.at(fmt::format("bad/{}", kArchiveName)))));
    auto staged = download();
    ASSERT_TRUE(staged) << staged.error();
    auto installed_now = update::install_update(settings, **staged);
    ASSERT_FALSE(installed_now);
    EXPECT_EQ(installed_now.error(), c.error);
    staged->reset();
    expect_untouched();
  }
}

TEST_F(UpdaterTest, AStagedArchiveChangedAfterItsCheckIsNotInstalled) {
  auto staged = download();
  ASSERT_TRUE(staged) << staged.error();
  std::string changed = artifact;
  // The download has already checked the signature; changing the staged file afterwards shows that
  // install_update checks it again before it replaces anything.
  changed[10] ^= 0x01;
  dir.write(fs::relative((*staged)->file(), dir.path()).string(), changed);
  auto installed_now = update::install_update(settings, **staged);
  ASSERT_FALSE(installed_now);
  EXPECT_EQ(installed_now.error(), "the update's signature does not verify: the signature does not match the file");
  staged->reset();
  expect_untouched();
}

// ---- the add-on's steps ----------------------------------------------------------------------

// A folder the updater may not replace is refused by every step that would, before anything
// is fetched, and stays exactly as it was.
TEST_F(UpdaterTest, AFolderThatIsNotAReleasesOwnIsRefusedBeforeTheDownload) {
  // The messages name the folder by its real path, which differs from install_dir() when the
  // temporary folder is reached through a link.
  const std::string folder = fs::canonical(install_dir()).string();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  };
  // The shared folder holds two unlisted files, git and notes.txt, and the expected message names
  // just git. For a bad list the message gives the line at fault, here 2 for ../git.
  const Case cases[] = {
      // A shared bin folder that also holds a release's files and list.
      {"a shared folder",
       [&] {
         dir.write("box/install/git", "#!/bin/sh\n");
         dir.write("box/install/notes.txt", "mine");
       },
       "this copy of Orbin at " + folder + " holds files that are not Orbin's: git"},
      {"a file of the user's inside a listed folder", [&] { dir.write("box/install/resources/mine.txt", "mine"); },
       "this copy of Orbin at " + folder + " holds files that are not Orbin's: resources/mine.txt"},
      {"a link the list does not name", [&] { dir.symlink("/usr/bin", "box/install/bin"); },
       "this copy of Orbin at " + folder + " holds files that are not Orbin's: bin"},
      // A build folder: the executable among the build's own files, and no list.
      {"a build folder",
       [&] {
         fs::remove(install_dir() / ".orbin-install");
         dir.write("box/install/CMakeCache.txt", "cache");
       },
       "this copy of Orbin at " + folder + " was not installed from a release archive; install updates by hand"},
      {"a list that names a path outside", [&] { dir.write("box/install/.orbin-install", "orbin\n../git\n"); },
       "this copy of Orbin at " + folder + " cannot be checked: " + folder +
           "/.orbin-install: line 2 is not a path inside the folder: '../git'; install updates by hand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const auto before = testing::tree_of(dir.path() / "box");
    // A new session for each step, so no step leans on an earlier one. Install runs with nothing
    // downloaded and still answers with the folder's error, which shows that the folder is looked
    // at first.
    for (auto step : {UpdateStep::Download, UpdateStep::DownloadAndInstall, UpdateStep::Install}) {
      update::UpdateSession session;
      auto answer = session.run(step, settings, nullptr);
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.error);
    }
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_EQ(testing::tree_of(dir.path() / "box"), before);
    EXPECT_EQ(testing::tree_of(dir.path() / "staging").size(), 0u);
    // Back to the release's own folder for the next case.
    fs::remove_all(install_dir());
    // remove_all deletes a link and not what it points at, so clearing up after the case with bin
    // does not reach into /usr/bin.
    dir.write("box/install/.orbin-install", kInstalledList);
    dir.write("box/install/orbin", "#!/bin/sh\necho 0.1.2\n");
    dir.write("box/install/resources/old.txt", "old");
  }
  // The build folder this test runs from is one too.
  const auto build = fs::canonical(fs::path(build_paths::editor).parent_path()).string();
  EXPECT_EQ(update::check_install_folder(build).error(),
            "this copy of Orbin at " + build + " was not installed from a release archive; install updates by hand");
}

TEST_F(UpdaterTest, AFolderThatCannotBeWrittenIsRefusedBeforeTheDownload) {
  const std::string folder = fs::canonical(install_dir()).string();
  // A lock on either folder is enough for a refusal: the new folder takes the old one's place
  // inside the parent, so the parent counts as well.
  for (const fs::path& locked : {install_dir(), install_dir().parent_path()}) {
    SCOPED_TRACE(locked.string());
    testing::UnwritableFolder unwritable(locked);
    // Mode bits do not hold back a user such as root, so the test is skipped where the folder
    // cannot be locked.
    if (!unwritable) GTEST_SKIP() << "no way to make a folder unwritable here: " << unwritable.why();
    update::UpdateSession session;
    auto answer = session.run(UpdateStep::DownloadAndInstall, settings, nullptr);
    ASSERT_FALSE(answer);
    // rfind with position 0 matches at the very start or not at all. The system's reason stands
    // between this prefix and the ending checked below, and is left open.
    EXPECT_EQ(answer.error().rfind(fmt::format("this copy of Orbin at {} cannot be replaced: {} is not writable: ",
                                               folder, fs::canonical(locked).string()),
                                   0),
              0u)
        << answer.error();
    EXPECT_TRUE(answer.error().ends_with("; install updates by hand")) << answer.error();
    EXPECT_EQ(server.requests().size(), 0u);
  }
  expect_untouched();
}

TEST_F(UpdaterTest, AnInstallFolderThatIsNoFolderIsMissingWithItsCause) {
  dir.write("box/a-file", "f");
  dir.symlink("nowhere", "box/dangling");
  struct Case {
    std::string path, cause;
  };
  // Links are followed, so a dangling one reads as not there. A file in the place of a folder
  // gives the other cause, whether it is the path's end or a step on the way.
  const Case cases[] = {
      {dir.at("box/gone"), "No such file or directory (os error 2)"},
      {dir.at("box/dangling"), "No such file or directory (os error 2)"},
      {dir.at("box/a-file"), "Not a directory (os error 20)"},
      {dir.at("box/a-file/inside"), "Not a directory (os error 20)"},
      {"", "Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    auto checked = update::check_install_folder(c.path);
    ASSERT_FALSE(checked) << c.path;
    EXPECT_EQ(checked.error(), "the install folder " + c.path + " is missing: " + c.cause);
  }
}

// The staging folder comes from the environment's temporary folder; one that is not there
// fails the download with its cause.
TEST_F(UpdaterTest, AStagingFolderTheEnvironmentNamesButThatIsNotThereFailsTheDownload) {
  // Put back however the test ends.
  struct RestoredTmpdir {
    // Empty when TMPDIR was unset, which differs from set but empty: the destructor then removes
    // the variable again. The environment belongs to the whole process, so a leftover value would
    // reach later tests.
    std::optional<std::string> saved;
    RestoredTmpdir() {
      if (const char* old = std::getenv("TMPDIR")) saved = old;
    }
    ~RestoredTmpdir() {
      if (saved)
        ::setenv("TMPDIR", saved->c_str(), 1);
      else
        ::unsetenv("TMPDIR");
    }
  } restored;
  dir.write("not-a-folder", "f");
  struct Case {
    std::string tmpdir, error;
  };
  const Case cases[] = {
      {dir.at("no-such-folder"), "the update cannot be stored: No such file or directory (os error 2)"},
      {dir.at("not-a-folder"), "the update cannot be stored: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
    // The default staging_root is read from TMPDIR when the object is made, so this has to come
    // after setenv. Just that field is taken over, as the other settings must still point at the
    // test server.
    update::UpdaterSettings defaults;
    EXPECT_EQ(defaults.staging_root, c.tmpdir);
    settings.staging_root = defaults.staging_root;
    auto staged = download();
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), c.error);
  }
  expect_untouched();
}

TEST_F(UpdaterTest, AStepAfterAnInstallKnowsTheReleaseIsInPlace) {
  // The session remembers the version it installed, although settings.current_version stays at
  // 0.1.2 throughout. Later steps compare with the remembered 0.2.0, so they have to run in the
  // same session.
  update::UpdateSession session;
  auto installed_now = session.run(UpdateStep::DownloadAndInstall, settings, nullptr);
  ASSERT_TRUE(installed_now) << installed_now.error();
  // The install's answer compares with the running version, as before.
  ASSERT_TRUE(installed_now->release);
  EXPECT_EQ(installed_now->release->version_text, "0.2.0");
  EXPECT_EQ(to_string(installed_now->current_version), "0.1.2");
  EXPECT_EQ(testing::tree_of(install_dir())[".orbin-install"], "100644 " + release_list);

  // The running program is still 0.1.2, but 0.2.0 and anything older is no update now.
  for (const char* version : {"0.2.0", "0.1.9"}) {
    SCOPED_TRACE(version);
    serve("/latest.json", manifest(version, server.url("/release.tar.gz"), signature));
    auto checked = session.run(UpdateStep::Check, settings, nullptr);
    ASSERT_TRUE(checked) << checked.error();
    // Finding nothing newer is a plain answer with an empty release for Check, but an error for
    // Download.
    EXPECT_FALSE(checked->release);
    auto again = session.run(UpdateStep::Download, settings, nullptr);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), fmt::format("the release {} is not newer than the installed version 0.2.0", version));
  }
  // The signature still names 0.2.0; Check does not refuse it for that, so it can report 0.3.0.
  serve("/latest.json", manifest("0.3.0", server.url("/release.tar.gz"), signature));
  auto newer = session.run(UpdateStep::Check, settings, nullptr);
  ASSERT_TRUE(newer && newer->release);
  EXPECT_EQ(newer->release->version_text, "0.3.0");
  EXPECT_EQ(to_string(newer->current_version), "0.2.0");
  // A program started afresh knows only its own version.
  update::UpdateSession restarted;
  serve("/latest.json", manifest("0.2.0", server.url("/release.tar.gz"), signature));
  auto fresh = restarted.run(UpdateStep::Check, settings, nullptr);
  ASSERT_TRUE(fresh && fresh->release);
}

TEST_F(UpdaterTest, AStalledDownloadEndsAndFreesTheUpdater) {
  // The artifact is never whole, so its signature is never checked; the signature names the
  // release, so the download starts.
  serve("/stalled.tar.gz", std::string(1 << 20, 'x'));
  serve("/latest.json", manifest("0.2.0", server.url("/stalled.tar.gz"), signature));
  // After its first 100 bytes the server sends about ten a second, far under the 1024 set here
  // with one second, so the client gives up well before the server stops.
  settings.stall_limit = {1024, std::chrono::seconds(1)};
  update::UpdateSession session;
  // Written by the thread and read after the join, so it needs no lock.
  std::optional<Result<update::StepAnswer>> stalled;
  std::thread download([&] { stalled = session.run(UpdateStep::Download, settings, nullptr); });
  // While the download hangs, the updater is busy.
  for (int i = 0; i < 3000 && asked_for("/stalled.tar.gz") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // EXPECT and not ASSERT: leaving the function before the join would destroy a joinable thread,
  // which ends the whole program through std::terminate. For the same reason meanwhile is judged
  // after the join.
  EXPECT_EQ(asked_for("/stalled.tar.gz"), 1u);
  // The loop above waits, for some 30 seconds at most, until the server has seen the archive
  // request, so this check meets a download under way.
  auto meanwhile = session.run(UpdateStep::Check, settings, nullptr);
  download.join();
  ASSERT_FALSE(meanwhile);
  EXPECT_EQ(meanwhile.error(), "an update is already in progress");
  ASSERT_TRUE(stalled);
  ASSERT_FALSE(*stalled);
  EXPECT_EQ(stalled->error(), "the download stalled");
  expect_untouched();
  // Free again once it has ended.
  auto checked = session.run(UpdateStep::Check, settings, nullptr);
  EXPECT_TRUE(checked) << checked.error();
}

}  // namespace
}  // namespace orbin
