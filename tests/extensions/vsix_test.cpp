// install_extension, uninstall_extension and list_installed_extensions under a temporary home,
// with archives built in the test.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "codecs/zip/writer.hpp"
#include "commands/extensions.hpp"
#include "extensions/settings.hpp"
#include "platform/file_io.hpp"
#include "support/crypto_support.hpp"
#include "support/temp_dir.hpp"

namespace orbin::testing {
namespace {

namespace fs = std::filesystem;
using Files = std::vector<std::pair<std::string, std::string>>;

// Fixture that gives each test its own temporary folder, with home and the dev fallback pointed
// inside it, and runs the extension commands by name. install() is for archives that must be
// accepted and install_error() for those that must be refused, while call() hands back either
// answer for the test to judge.
class Vsix : public ::testing::Test {
 protected:
  Vsix() {
    extensions::ExtensionPlatformSettings settings;
    settings.home = [home = root_ / "home"]() -> std::optional<fs::path> { return home; };
    settings.dev_fallback_dir = root_ / "dev";
    commands_.manage(std::make_shared<extensions::ExtensionPlatformSettings>(std::move(settings)));
  }
  Answer call(const std::string& name, const Json& args) { return commands_.call(name, args); }
  Json ok(const std::string& name, const Json& args = Json::object()) { return commands_.ok(name, args); }
  std::string err(const std::string& name, const Json& args) { return commands_.err(name, args); }
  Json install(const fs::path& vsix) { return ok("install_extension", {{"vsixPath", vsix}}); }
  std::string install_error(const fs::path& vsix) { return err("install_extension", {{"vsixPath", vsix}}); }

  fs::path extensions_dir() const { return root_ / "home" / ".orbin" / "extensions"; }
  fs::path path(const std::string& name) const { return root_ / name; }

  // An archive of `files` in this order, through our writer (which writes any name).
  fs::path vsix(const std::string& name, const Files& files, std::uint16_t method = zip::kDeflate) {
    const fs::path p = path(name);
    auto fd = platform::open_file(p, O_WRONLY | O_CREAT | O_TRUNC);
    zip::Writer w(platform::file_sink(std::move(*fd)));
    for (const auto& [entry, content] : files) {
      // A trailing slash makes a folder entry, and the content given with it is ignored. Parents
      // are not added by themselves, so a test can leave folder entries out on purpose.
      if (entry.ends_with('/')) {
        EXPECT_TRUE(w.add_directory(entry, {zip::kStored, 0, 040755, {}}));
        continue;
      }
      EXPECT_TRUE(w.start_file(entry, {method, 6, 0100644, {}}));
      EXPECT_TRUE(w.write({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}));
    }
    EXPECT_TRUE(w.finish());
    return p;
  }

  // Every path below `dir`, relative, folders with a trailing "/".
  static std::set<std::string> tree(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      std::string rel = fs::relative(e.path(), dir).string();
      // is_directory() follows links, so the second check keeps a link to a folder from being
      // listed as a folder. The set makes the result independent of directory order.
      out.insert(e.is_directory() && !e.is_symlink() ? rel + "/" : rel);
    }
    return out;
  }

  // Members are built in this order and destroyed in reverse: root_ reads tmp_, the constructor
  // body uses root_, and commands_ goes away while the temporary folder object still exists.
  testing::TempDir tmp_;
  const fs::path root_ = tmp_.path();

 private:
  CommandHarness commands_;
};

const std::string kManifest = R"({"publisher":"acme","name":"lint","displayName":"Acme Lint","version":"1.2.3",)"
                              R"("main":"out/main.js"})";

TEST_F(Vsix, InstallsListsAndUninstalls) {
  EXPECT_EQ(ok("list_installed_extensions"), Json::array());
  // The first two entries lie outside extension/ and must not reach the folder. out/ and
  // out/deep/more/ have no entries of their own, so the install has to create them from the file
  // paths, while the empty media/ exists only through its folder entry.
  const auto archive = vsix("lint.vsix", {{"extension.vsixmanifest", "<xml/>"},
                                          {"[Content_Types].xml", "<types/>"},
                                          {"extension/", ""},
                                          {"extension/package.json", kManifest},
                                          {"extension/media/", ""},
                                          {"extension/out/main.js", "exports.activate = () => {};"},
                                          {"extension/out/deep/more/x.js", random_text(200000, 1)}});
  const Json answer = install(archive);
  const fs::path folder = extensions_dir() / "acme.lint";
  EXPECT_EQ(answer.dump(),
            Json({{"id", "acme.lint"}, {"name", "Acme Lint"}, {"version", "1.2.3"}, {"path", folder}}).dump());
  EXPECT_EQ(tree(folder), (std::set<std::string>{"package.json", "media/", "out/", "out/main.js", "out/deep/",
                                                 "out/deep/more/", "out/deep/more/x.js"}));
  EXPECT_EQ(read_file(folder / "out/deep/more/x.js"), random_text(200000, 1));
  EXPECT_EQ(fs::status(folder / "out/main.js").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(ok("list_installed_extensions").dump(),
            Json::array({{{"id", "acme.lint"}, {"name", "Acme Lint"}, {"version", "1.2.3"}, {"path", folder}}}).dump());
  EXPECT_TRUE(fs::is_empty(root_ / "home" / ".orbin" / ".staging")) << "no staging folder is left behind";

  // Uninstall finds the folder of the sanitized form of the id given.
  EXPECT_TRUE(ok("uninstall_extension", {{"extensionId", "acme. lint"}}).is_null());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(ok("list_installed_extensions"), Json::array());
  EXPECT_EQ(err("uninstall_extension", {{"extensionId", "acme. lint"}}), "not installed: acme. lint");
}

TEST_F(Vsix, ManifestRulesAndIds) {
  // An empty name marks a manifest that must be refused, and id_or_error is then the start of the
  // error. A missing publisher becomes unknown, but an empty one stays empty: two empty strings
  // give the id ".", which is refused. A version that is not a string, such as 7, reads as 0.0.0,
  // and name stands in for a missing displayName.
  struct Case {
    std::string manifest;
    std::string id_or_error;
    std::string name, version;
  } cases[] = {
      {R"({"name":"solo"})", "unknown.solo", "solo", "0.0.0"},
      {R"({"publisher":"my pub","name":"lint","version":7})", "mypub.lint", "lint", "0.0.0"},
      // A combining mark is neither a letter nor a digit.
      {R"({"publisher":"Ünï","name":"c\u0301d_9-x"})", "Ünï.cd_9-x", "c\u0301d_9-x", "0.0.0"},
      {R"({"publisher":"p","displayName":"D"})", "manifest missing 'name'", "", ""},
      {R"({"publisher":"a","name":".b"})", "invalid extension id: a..b", "", ""},
      {R"({"publisher":"","name":""})", "invalid extension id: .", "", ""},
      {R"({"publisher":"/ \\","name":"/"})", "invalid extension id: / \\./", "", ""},
      {R"({"name": )", "parse manifest: ", "", ""},
      {"[1,2]", "manifest missing 'name'", "", ""},
      {"{\"name\":\"\xff\"}", "read manifest: stream did not contain valid UTF-8", "", ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    const auto archive = vsix(fmt::format("m{}.vsix", i++), {{"extension/package.json", c.manifest}});
    auto a = call("install_extension", {{"vsixPath", archive}});
    if (c.name.empty()) {
      EXPECT_FALSE(a.ok);
      EXPECT_TRUE(a.text.starts_with(c.id_or_error)) << c.manifest << " -> " << a.text;
      continue;
    }
    ASSERT_TRUE(a.ok) << c.manifest << " -> " << a.text;
    const Json answer = Json::parse(a.text);
    EXPECT_EQ(answer["id"], c.id_or_error);
    EXPECT_EQ(answer["name"], c.name);
    EXPECT_EQ(answer["version"], c.version);
  }
  // The list shows the manifest's own id for the sanitized folder.
  std::set<std::pair<std::string, std::string>> listed;
  // Pairs the id shown with the folder's name, since the two may differ: publisher "my pub" is
  // listed as my pub.lint but lives in mypub.lint.
  for (const auto& e : ok("list_installed_extensions"))
    listed.insert({e["id"], fs::path(e["path"].get<std::string>()).filename()});
  EXPECT_TRUE(listed.count({"my pub.lint", "mypub.lint"})) << ok("list_installed_extensions").dump();
  EXPECT_TRUE(listed.count({"unknown.solo", "unknown.solo"}));
  // Nothing was removed by the refused ids: "." would have named the extensions folder itself.
  EXPECT_TRUE(fs::exists(extensions_dir() / "mypub.lint"));

  // These ids are empty, made of dots, blanks and slashes, or hold ".." somewhere; the message
  // must repeat each one unchanged, blanks included.
  for (const char* id : {".", "..", " / \\ ", "", "a..b", "x/../y"})
    EXPECT_EQ(err("uninstall_extension", {{"extensionId", id}}), std::string("invalid extension id: ") + id);
  EXPECT_TRUE(fs::exists(extensions_dir() / "mypub.lint"));
}

TEST_F(Vsix, EntriesOutsideTheFolderAreNeverWritten) {
  // Skipped are names with "..", even inside a file name as in a..b.js, with an empty first part,
  // a colon or a NUL, and names that do not start with exactly extension/. A backslash after that
  // prefix counts as a separator, so win\style.css lands in win/. The length 18 is needed because
  // a plain literal would end at the NUL: 13 characters, the NUL and 4 more.
  const auto archive = vsix("evil.vsix", {{"extension/package.json", R"({"publisher":"p","name":"evil"})"},
                                          {"extension/../evil.js", "x"},
                                          {"extension/sub/../x.js", "x"},
                                          {"extension/a..b.js", "x"},
                                          {"extension//abs.js", "x"},
                                          {"extension/\\abs2.js", "x"},
                                          {"extension/C:x.js", "x"},
                                          {std::string("extension/nul\0x.js", 18), "x"},
                                          {"Extension/upper.js", "x"},
                                          {"extension\\top.js", "x"},
                                          {"extension/win\\style.css", "css"},
                                          {"extension/ok.js", "ok"}});
  // The install still succeeds: refused entries are passed over and the rest is unpacked.
  install(archive);
  const fs::path folder = extensions_dir() / "p.evil";
  EXPECT_EQ(tree(folder), (std::set<std::string>{"package.json", "win/", "win/style.css", "ok.js"}));
  // Looking at the whole temporary root catches a file written beside the extension folder, for
  // instance evil.js in extensions/ or .staging/, which the check above cannot see.
  EXPECT_EQ(tree(root_), (std::set<std::string>{
                             "evil.vsix", "home/", "home/.orbin/", "home/.orbin/.staging/", "home/.orbin/extensions/",
                             "home/.orbin/extensions/p.evil/", "home/.orbin/extensions/p.evil/package.json",
                             "home/.orbin/extensions/p.evil/win/", "home/.orbin/extensions/p.evil/win/style.css",
                             "home/.orbin/extensions/p.evil/ok.js"}));
}

TEST_F(Vsix, SymlinkEntriesBecomePlainFiles) {
  const fs::path src = path("src/extension");
  fs::create_directories(src);
  std::ofstream(src / "package.json") << R"({"publisher":"p","name":"links"})";
  fs::create_symlink("/etc/passwd", src / "passwd");
  fs::create_directory_symlink("/etc", src / "etc");
  // -y stores the links themselves instead of the files they point to, which gives the archive
  // real link entries.
  shell(fmt::format("cd {} && zip -q -y -r {} extension", path("src").string(), path("links.vsix").string()));
  install(path("links.vsix"));
  const fs::path folder = extensions_dir() / "p.links";
  for (const char* name : {"passwd", "etc"}) {
    // Both checks are needed, since is_regular_file() follows links: an unpacked link to
    // /etc/passwd would pass it alone.
    EXPECT_FALSE(fs::is_symlink(folder / name)) << name;
    EXPECT_TRUE(fs::is_regular_file(folder / name)) << name;
  }
  // A link entry's data is its target path, so the plain file holds that text and not the contents
  // of the target.
  EXPECT_EQ(read_file(folder / "passwd"), "/etc/passwd");
}

TEST_F(Vsix, FilesKeepTheirExecuteBitsAndNothingMore) {
  // Built by another writer: each entry's Unix mode in its external attributes, made on Unix
  // (system 3), and one entry made elsewhere that carries no Unix mode.
  struct Case {
    // expected is the mode before the umask. Where the archive carries a Unix mode, it equals 0644
    // | (mode & 0111): 0100750 has the execute bits 0110 and gives 0754, while 0103775 gives 0755,
    // losing setgid, sticky and group write. The entry without a mode expects 0666.
    std::string name;
    int system, mode, expected;
  } cases[] = {
      {"server/run.sh", 3, 0100755, 0755}, {"server/setuid.sh", 3, 0104755, 0755},
      {"lib/main.js", 3, 0100644, 0644},   {"bin/group-exec", 3, 0100750, 0754},
      {"open/everyone", 3, 0100777, 0755}, {"sticky", 3, 0103775, 0755},
      {"dos/readme.txt", 0, 0, 0666},      {"no-type", 3, 0700, 0744},
  };
  std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
      "z.writestr('extension/package.json', '{\"publisher\":\"p\",\"name\":\"modes\"}')\n";
  // The mode is printed in decimal, so 0100755 becomes 33261, and is shifted into the upper 16
  // bits of the external attributes, where zip tools on Unix keep it. Each file is a script that
  // prints its own name, which the last check relies on.
  for (const auto& c : cases)
    script += fmt::format(
        "i = zipfile.ZipInfo('extension/{}')\ni.create_system = {}\ni.external_attr = {} << 16\n"
        "z.writestr(i, '#!/bin/sh\\necho ran {}\\n')\n",
        c.name, c.system, c.mode, c.name);
  script += "z.close()\n";
  std::ofstream(path("make_vsix.py")) << script;
  shell(fmt::format("python3 {} {}", path("make_vsix.py").string(), path("modes.vsix").string()));
  install(path("modes.vsix"));

  // umask() gives the current value only while setting a new one, so it is set to 0 and put back
  // at once.
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  const fs::path folder = extensions_dir() / "p.modes";
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(::stat((folder / c.name).c_str(), &st), 0) << c.name;
    // 07777 includes setuid, setgid and sticky, so a leftover special bit fails here too. With a
    // umask of 022 the expected 0666 becomes 0644.
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.expected) & ~umask_now) << c.name;
  }
  // The bundled program starts.
  EXPECT_EQ(shell((folder / "server/run.sh").string()), "ran server/run.sh\n");
}

TEST_F(Vsix, ReinstallReplacesAndBadArchivesKeepTheOldVersion) {
  install(vsix("v1.vsix", {{"extension/package.json", R"({"publisher":"p","name":"e","version":"1"})"},
                           {"extension/only-in-v1.js", "1"},
                           {"extension/common.js", "v1"}}));
  const fs::path folder = extensions_dir() / "p.e";
  install(vsix("v2.vsix", {{"extension/package.json", R"({"publisher":"p","name":"e","version":"2"})"},
                           {"extension/common.js", "v2"}}));
  EXPECT_EQ(tree(folder), (std::set<std::string>{"package.json", "common.js"}));
  EXPECT_EQ(read_file(folder / "common.js"), "v2");

  // A stored entry with one flipped byte fails its CRC: the installed version stays whole.
  const std::string v3 = read_file(vsix("v3.vsix",
                                        {{"extension/package.json", R"({"publisher":"p","name":"e","version":"3"})"},
                                         {"extension/common.js", "version three"}},
                                        zip::kStored));
  std::string flipped = v3;
  // Storing keeps the text readable in the archive so find() can locate it, and flipping the
  // lowest bit turns v into w without changing any length, which leaves the checksum as the one
  // thing wrong.
  flipped[flipped.find("version three")] ^= 0x01;
  std::ofstream(path("crc.vsix"), std::ios::binary) << flipped;
  EXPECT_EQ(install_error(path("crc.vsix")), "read common.js: invalid checksum");
  // A zip ends with its end-of-central-directory record, 22 bytes long without a comment, so
  // dropping 30 bytes removes it and the reader cannot find the entry list.
  std::ofstream(path("cut.vsix"), std::ios::binary) << v3.substr(0, v3.size() - 30);
  EXPECT_TRUE(install_error(path("cut.vsix")).starts_with("bad vsix: invalid Zip archive: "));
  // A package.json at the top of the archive does not count; the manifest has to be under
  // extension/.
  const auto no_manifest = vsix("none.vsix", {{"extension/common.js", "x"}, {"package.json", "{}"}});
  EXPECT_EQ(install_error(no_manifest), "VSIX missing extension/package.json");
  EXPECT_EQ(read_file(folder / "common.js"), "v2");
  EXPECT_EQ(ok("list_installed_extensions")[0]["version"], "2");
  EXPECT_TRUE(fs::is_empty(root_ / "home" / ".orbin" / ".staging"));
}

TEST_F(Vsix, ArchiveFileErrors) {
  EXPECT_EQ(install_error(path("missing.vsix")), fmt::format("VSIX not found: {}", path("missing.vsix").string()));
  fs::create_directories(path("folder.vsix"));
  EXPECT_EQ(install_error(path("folder.vsix")), "open: Is a directory (os error 21)");
  std::ofstream(path("text.vsix")) << "not an archive at all";
  EXPECT_TRUE(install_error(path("text.vsix")).starts_with("bad vsix: invalid Zip archive: "));
  EXPECT_FALSE(fs::exists(extensions_dir() / "p.e"));
}

TEST_F(Vsix, ListSkipsWhatIsNotANodeExtension) {
  // These folders are written straight to disk, without an install. toml-only has no package.json,
  // plain-file is not a folder, and no-main names a main file that does not exist. good has no
  // main at all and is still listed, so only a main that is given has to exist.
  fs::create_directories(extensions_dir() / "toml-only");
  std::ofstream(extensions_dir() / "toml-only" / "orbin.toml") << "[extension]\nid='a.b'\n";
  std::ofstream(extensions_dir() / "plain-file") << "x";
  fs::create_directories(extensions_dir() / "no-main");
  std::ofstream(extensions_dir() / "no-main" / "package.json") << R"({"name":"n","main":"missing.js"})";
  fs::create_directories(extensions_dir() / "good");
  std::ofstream(extensions_dir() / "good" / "package.json") << R"({"publisher":"g","name":"ood"})";
  const Json list = ok("list_installed_extensions");
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["id"], "g.ood");
  EXPECT_EQ(list[0]["name"], "ood");
}

}  // namespace
}  // namespace orbin::testing
