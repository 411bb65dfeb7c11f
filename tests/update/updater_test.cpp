// The self-update end to end against a real HTTPS server on 127.0.0.1: a certificate and a
// minisign key made when the test runs, release archives signed by the minisign tool, and a
// temporary install folder that is either replaced whole or left exactly as it was.
#include "update/updater.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "core/json.hpp"
#include "support/http_server.hpp"
#include "update/release_fixture.hpp"

namespace orbin {
namespace {

namespace fs = std::filesystem;
using testing::HttpConnection;
using testing::HttpTestRequest;
using testing::TarEntry;
using testing::TempDir;

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    dir.write("install/orbin", "#!/bin/sh\necho 0.1.2\n");
    fs::permissions(dir.path() / "install/orbin", fs::perms(0755));
    dir.write("install/resources/old.txt", "old");
    fs::permissions(install_dir(), fs::perms(0755));
    installed = testing::tree_of(install_dir());
    install_mode = fs::status(install_dir()).permissions();

    testing::write_tar_gz(
        dir.at("release.tar.gz"),
        {TarEntry::file("orbin", "#!/bin/sh\necho 0.2.0\n", 0755), TarEntry::folder("resources"),
         TarEntry::file("resources/new.txt", "new"), TarEntry::file("resources/extension-host/server.cjs", "// host")});
    artifact = testing::read_whole_file(dir.at("release.tar.gz"));
    signature = signer.sign(dir.at("release.tar.gz"), "timestamp:1714557600\tfile:release.tar.gz");
    serve("/release.tar.gz", artifact);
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

  static std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
    return Json{{"version", version},
                {"notes", "Faster search"},
                {"pub_date", "2024-05-01T10:00:00Z"},
                {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}}
        .dump();
  }

  void serve(const std::string& path, std::string body) {
    std::lock_guard lock(mutex);
    bodies[path] = std::move(body);
  }

  void answer(const HttpTestRequest& request, HttpConnection& connection) {
    std::unique_lock lock(mutex);
    auto it = bodies.find(request.target);
    if (it == bodies.end()) return connection.respond(404, "no such file");
    std::string body = it->second;
    lock.unlock();
    if (request.target == "/truncated.tar.gz") {
      // The length of the whole archive, then half of it and the end of the connection.
      connection.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", body.size()));
      connection.send(std::string_view(body).substr(0, body.size() / 2));
      return;
    }
    connection.respond(200, body);
  }

  fs::path install_dir() const { return dir.path() / "install"; }

  // The install folder exactly as it was, and nothing left beside it or in the staging folder.
  void expect_untouched() {
    EXPECT_EQ(testing::tree_of(install_dir()), installed);
    EXPECT_EQ(testing::tree_of(dir.path() / "staging").size(), 0u);
    for (const auto& entry : fs::directory_iterator(dir.path()))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".install-")) << entry.path();
  }

  Result<std::unique_ptr<update::StagedUpdate>> download(std::vector<update::DownloadProgress>* events = nullptr) {
    auto release = update::fetch_release(settings);
    if (!release) return fail(release.error());
    return update::download_update(settings, *release, [&](const update::DownloadProgress& p) {
      if (events) events->push_back(p);
    });
  }

  TempDir dir;
  testing::TestCertificate certificate = testing::make_test_certificate(dir.path());
  testing::MinisignSigner signer;
  std::mutex mutex;
  std::map<std::string, std::string> bodies;
  testing::TestHttpServer server{[this](const HttpTestRequest& r, HttpConnection& c) { answer(r, c); }, &certificate};
  std::map<std::string, std::string> installed;
  fs::perms install_mode;
  std::string artifact;
  std::string signature;
  update::UpdaterSettings settings;
};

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
  EXPECT_EQ(tree["orbin"], "100755 #!/bin/sh\necho 0.2.0\n");
  EXPECT_EQ(tree["resources/new.txt"], "100644 new");
  EXPECT_EQ(tree["resources/extension-host/server.cjs"], "100644 // host");
  EXPECT_EQ(tree.count("resources/old.txt"), 0u);
  // The new folder takes the old one's mode, not the private one it was unpacked with.
  EXPECT_EQ(fs::status(install_dir()).permissions(), install_mode);
  // Neither the old folder nor the unpacked one is left beside it.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".install-")) << entry.path();
  staged->reset();
  EXPECT_EQ(testing::tree_of(dir.path() / "staging").size(), 0u);
}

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
  tampered[tampered.size() / 2] ^= 0x01;
  std::string comment_changed = signature;
  comment_changed.replace(comment_changed.find("timestamp:1714557600"), 20, "timestamp:1914557600");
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
      {"another key", "/other.tar.gz", artifact, other.sign(dir.at("release.tar.gz"), "timestamp:1"),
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
    EXPECT_EQ(staged.error().substr(0, c.error.size()), c.error) << staged.error();
    expect_untouched();
  }
}

TEST_F(UpdaterTest, TheCheckRefusesWhatItCannotTrust) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  };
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

TEST_F(UpdaterTest, AnArchiveWithoutTheExecutableOrWithAnEscapingEntryIsNotInstalled) {
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
    std::string error;
  };
  const Case cases[] = {
      {"no executable", {TarEntry::file("resources/new.txt", "new")}, "the update archive holds no executable 'orbin'"},
      {"an escaping entry",
       {TarEntry::file("orbin", "x", 0755), TarEntry::file("../install/orbin", "evil", 0755)},
       "the update archive entry '../install/orbin' leaves the install folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = std::string("/") + (c.entries.size() == 1 ? "bare" : "escape") + ".tar.gz";
    testing::write_tar_gz(dir.at("bad.tar.gz"), c.entries);
    serve(name, testing::read_whole_file(dir.at("bad.tar.gz")));
    serve("/latest.json", manifest("0.2.0", server.url(name), signer.sign(dir.at("bad.tar.gz"), "bad")));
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
  changed[10] ^= 0x01;
  dir.write(fs::relative((*staged)->file(), dir.path()).string(), changed);
  auto installed_now = update::install_update(settings, **staged);
  ASSERT_FALSE(installed_now);
  EXPECT_EQ(installed_now.error(), "the update's signature does not verify: the signature does not match the file");
  staged->reset();
  expect_untouched();
}

}  // namespace
}  // namespace orbin
