/*
 * Checks how extensions are found: comparing versions, reading the disabled ids, ordering the
 * search folders and choosing among the manifests in them. The Discovery fixture writes extension
 * folders into a temporary tree, and each ids() call searches afresh, so a change to the files or
 * the environment shows at once. The last test goes through the list_available_extensions command
 * and pins the exact text of its answer.
 */
#include "extensions/discovery.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "extensions/fixture.hpp"

namespace orbin::extensions {
namespace {

namespace fs = std::filesystem;
using testing::ExtensionFixture;

TEST(ExtensionVersions, PartsAndOrder) {
  struct Case {
    const char* version;
    std::vector<std::uint32_t> parts;
  };
  // The text is cut at dots and dashes, and a piece that is not a number fitting 32 bits counts as
  // 0. One leading plus is accepted: "1.+2-3" gives 1, 2, 3 but "++1" gives 0. "-1" begins with an
  // empty piece, hence 0, 1.
  const Case cases[] = {
      {"1.10.0", {1, 10, 0}}, {"2.0.0-beta", {2, 0, 0, 0}},
      {"1..2", {1, 0, 2}},    {"", {0}},
      {"+3.x", {3, 0}},       {"4294967295", {4294967295u}},
      {"4294967296", {0}},    {"1.+2-3", {1, 2, 3}},
      {"-1", {0, 1}},         {"1.２", {1, 0}},
      {"++1", {0}},           {" 1", {0}},
  };
  for (const auto& c : cases) EXPECT_EQ(version_parts(c.version), c.parts) << c.version;

  // Missing parts compare as 0, so "2.0.0-beta" (2, 0, 0, 0) ties with "2.0.0", while "2.0.0-1"
  // ends in 1 and ranks higher.
  const std::tuple<const char*, const char*, int> order[] = {
      {"1.10.0", "1.9.9", 1},  {"1.0", "1.0.0", 0}, {"2.0.0-beta", "2.0.0", 0},
      {"2.0.0-1", "2.0.0", 1}, {"abc", "0", 0},     {"1.2.0", "1.10.0", -1},
  };
  for (const auto& [a, b, sign] : order) {
    int r = compare_versions(a, b);
    // Only the sign of the result matters, so it is reduced to -1, 0 or 1.
    EXPECT_EQ((r > 0) - (r < 0), sign) << a << " vs " << b;
  }
}

TEST(ExtensionDisabledIds, TrimmedCommaList) {
  EXPECT_EQ(parse_disabled_extension_ids("a.b, ,  ,c.d"), (std::set<std::string>{"a.b", "c.d"}));
  // Trimming covers Unicode spaces such as U+3000 and U+00A0, not only ASCII ones.
  EXPECT_EQ(parse_disabled_extension_ids("\xE3\x80\x80x.y\xC2\xA0,\tz "), (std::set<std::string>{"x.y", "z"}));
  EXPECT_EQ(parse_disabled_extension_ids(""), std::set<std::string>{});
  EXPECT_EQ(parse_disabled_extension_ids("A.b,a.b"), (std::set<std::string>{"A.b", "a.b"}));
}

TEST(ExtensionSearchPaths, OrderCanonicalFormAndOneRootPerFolder) {
  ExtensionFixture f;
  f.tmp.mkdir("install/extensions");
  f.tmp.mkdir("work/dist/extensions");
  // The working folder's "extensions" and the development one are the same folder.
  f.tmp.mkdir("src/extensions");
  f.tmp.symlink(f.tmp.at("src/extensions"), "work/extensions");
  const fs::path base = fs::canonical(f.tmp.path());
  // The link and its target make one entry, src/extensions. The dev-extensions, .vscode and
  // .cursor folders are expected as the settings spell them, ".." included.
  EXPECT_EQ(extension_search_paths(f.settings), (std::vector<fs::path>{
                                                    base / "home/.orbin/extensions",
                                                    base / "install/extensions",
                                                    fs::path(f.dev_resources) / ".." / "dev-extensions",
                                                    base / "work/dist/extensions",
                                                    fs::path(f.home) / ".vscode/extensions",
                                                    fs::path(f.home) / ".cursor/extensions",
                                                    base / "src/extensions",
                                                }));
}

class Discovery : public ::testing::Test {
 protected:
  std::vector<ExtensionManifest> discover() {
    return discover_extensions(f.settings, extension_search_paths(f.settings));
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& m : discover()) out.push_back(m.id + "@" + m.version + ":" + m.source);
    return out;
  }
  void package(const std::string& root, const std::string& folder, const std::string& id, const std::string& version) {
    // Cut at the first dot: "acme.one" gives publisher "acme" and name "one".
    auto dot = id.find('.');
    f.package(root, folder,
              Json{{"publisher", id.substr(0, dot)}, {"name", id.substr(dot + 1)}, {"version", version}}.dump());
  }
  ExtensionFixture f;
  const std::string user = "home/.orbin/extensions";
  const std::string builtin = "install/extensions";
};

TEST_F(Discovery, HighestVersionWinsAndTheFirstFoundOnATie) {
  package(user, "a", "acme.one", "1.2.0");
  package(builtin, "a", "acme.one", "1.10.0");
  package(user, "b", "acme.two", "2.0.0");
  package(builtin, "b", "acme.two", "2.0.0");
  package("work/extensions", "c", "other.three", "1.0.0");
  // 1.10.0 beats 1.2.0 although its folder is searched later, because parts compare as numbers.
  // For acme.two the versions tie and the user's folder, searched first, wins.
  EXPECT_EQ(ids(),
            (std::vector<std::string>{"acme.one@1.10.0:builtin", "acme.two@2.0.0:user", "other.three@1.0.0:external"}));
}

TEST_F(Discovery, WhatIsPassedOver) {
  package(user, "ok", "p.ok", "1.0.0");
  f.tmp.write(user + "/file.txt", "not a folder");
  f.tmp.symlink(f.tmp.at(user + "/ok"), user + "/linked");  // a link to an extension folder
  package("elsewhere", "linked-target", "p.linked", "1.0.0");
  // The link above leads to an extension that is found anyway, so it could pass for a duplicate.
  // This target lies outside the search folders, so its absence shows that links are not followed.
  f.tmp.symlink(f.tmp.at("elsewhere/linked-target"), user + "/via-link");
  f.tmp.write(user + "/no-manifest/readme", "");
  f.package(user, "bad-json", "{");
  // An invalid orbin.toml is not retried as a package.json extension.
  package(user, "both", "p.both", "1.0.0");
  f.tmp.write(user + "/both/orbin.toml", "[extension\n");
  f.tmp.write(user + "/wasm/orbin.toml",
              "[extension]\nid = \"p.wasm\"\nname = \"W\"\nversion = \"1\"\nwasm = \"x.wasm\"\n");
  // An empty file is enough, as discovery does not load the component.
  f.tmp.write(user + "/wasm/x.wasm", "");
  EXPECT_EQ(ids(), (std::vector<std::string>{"p.ok@1.0.0:user", "p.wasm@1:user"}));
}

TEST_F(Discovery, DisabledIdsAreReadAtEveryDiscovery) {
  package(user, "py", "ms-python.vscode-pylance", "1.0.0");
  package(user, "x", "a.b", "1.0.0");
  package(user, "y", "A.b", "1.0.0");
  EXPECT_EQ(ids(), (std::vector<std::string>{"A.b@1.0.0:user", "a.b@1.0.0:user"}))
      << "unset disables the default id; a capital sorts first";
  f.settings.environment.set("ORBIN_DISABLE_EXTENSION_IDS", "");
  EXPECT_EQ(ids().size(), 3u) << "set but empty disables nothing";
  f.settings.environment.set("ORBIN_DISABLE_EXTENSION_IDS", " a.b ,A.b");
  // A set list replaces the default one instead of adding to it, so the id hidden by default is
  // back.
  EXPECT_EQ(ids(), (std::vector<std::string>{"ms-python.vscode-pylance@1.0.0:user"}));
  f.settings.environment.set("ORBIN_DISABLE_EXTENSION_IDS", "a.b\xFF");
  // The default list applies again and hides one of the three.
  EXPECT_EQ(ids().size(), 2u) << "a value that is not UTF-8 counts as unset";
}

TEST_F(Discovery, ListAvailableExtensionsThroughTheDispatcher) {
  testing::CommandHarness run;
  f.install(run);
  EXPECT_EQ(run.ok("list_available_extensions", Json::object()), Json::array());
  f.tmp.write(user + "/t/out/main.js", "");
  // The main names no ".js" although the file has it; the answer repeats it as written.
  // displayName falls back to the name.
  f.package(user, "t", R"({"publisher":"acme","name":"tool","version":"0.1.0","main":"out/main"})");
  Json list = run.ok("list_available_extensions", Json::object());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].dump(),
            R"({"id":"acme.tool","publisher":"acme","name":"tool","displayName":"tool","version":"0.1.0","path":")" +
                (fs::canonical(f.tmp.path()) / user / "t").string() +
                R"(","kind":"node","main":"out/main","browser":null,"wasmBinary":null,"source":"user",)"
                R"("builtin":false,"activationEvents":[],"contributesKeys":[]})");
}

}  // namespace
}  // namespace orbin::extensions
