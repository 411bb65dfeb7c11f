/*
 * Checks where the platform looks for its folders and how the two manifest formats, package.json
 * and orbin.toml, become an ExtensionManifest. Each test builds small folder trees in its own
 * temporary folder and passes the fixture's settings to the functions under test. The manifest
 * readers answer a Result that holds either the manifest or an error text, and the tests compare
 * those texts closely. Some lookups create the folder they name, so the order of calls and checks
 * matters in the folder tests.
 */
#include "extensions/manifest.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "extensions/fixture.hpp"
#include "extensions/folders.hpp"

namespace orbin::extensions {
namespace {

namespace fs = std::filesystem;
using testing::ExtensionFixture;

TEST(ExtensionFolders, DataFoldersAreCreatedUnderHome) {
  ExtensionFixture f;
  EXPECT_EQ(orbin_data_dir(f.settings), fs::path(f.home) / ".orbin");
  // This has to stand before the next two calls. Asking for the data folder creates nothing,
  // whereas asking for the extensions or storage folder does.
  EXPECT_FALSE(fs::exists(f.home + "/.orbin"));
  EXPECT_EQ(user_extensions_dir(f.settings), fs::path(f.home) / ".orbin/extensions");
  EXPECT_EQ(global_storage_dir(f.settings), fs::path(f.home) / ".orbin/data/User/globalStorage");
  EXPECT_TRUE(fs::is_directory(f.home + "/.orbin/extensions"));
  EXPECT_TRUE(fs::is_directory(f.home + "/.orbin/data/User/globalStorage"));

  // An unwritable place still gives the path.
  f.settings.home = [] { return std::optional<fs::path>("/proc/no-such-home"); };
  // Folders cannot be made under /proc even by root, so the creation is sure to fail here, and the
  // caller is not told.
  EXPECT_EQ(user_extensions_dir(f.settings), fs::path("/proc/no-such-home/.orbin/extensions"));
}

TEST(ExtensionFolders, WithoutAHomeTheDataFolderIsRelative) {
  ExtensionFixture f;
  f.settings.home = [] { return std::optional<fs::path>(); };
  fs::path before = fs::current_path();
  // The relative folder is created under the current directory, so the test moves into the work
  // folder first.
  fs::current_path(f.work);
  fs::path dir = user_extensions_dir(f.settings);
  // The current directory belongs to the whole process. It is put back before the checks so that
  // later tests start from the usual place.
  fs::current_path(before);
  EXPECT_EQ(dir, fs::path("./.orbin/extensions"));
  EXPECT_TRUE(fs::is_directory(f.work + "/.orbin/extensions"));
}

TEST(ExtensionFolders, ResourcesFallBackToTheDevelopmentFolder) {
  ExtensionFixture f;
  // The ".." stays in the path unresolved. With the fixture's src/resources, the folder meant is
  // src/extensions.
  EXPECT_EQ(builtin_extensions_dir(f.settings), fs::path(f.dev_resources) / ".." / "extensions");
  EXPECT_EQ(extension_host_script(f.settings), fs::path(f.dev_resources) / "extension-host/server.cjs");
  // Once these exist in the resource folder they win over the development ones, with the settings
  // unchanged.
  f.tmp.mkdir("install/extensions");
  f.tmp.write("install/extension-host/server.cjs", "");
  EXPECT_EQ(builtin_extensions_dir(f.settings), fs::path(f.resources) / "extensions");
  EXPECT_EQ(extension_host_script(f.settings), fs::path(f.resources) / "extension-host/server.cjs");
  // The installed folder still exists, but without a resource_dir setting it is no longer
  // considered.
  f.settings.resource_dir.reset();
  EXPECT_EQ(builtin_extensions_dir(f.settings), fs::path(f.dev_resources) / ".." / "extensions");
}

// Works on the single folder ext/e. The error texts carry the full path of the manifest, which
// file() builds for the comparisons.
class PackageManifest : public ::testing::Test {
 protected:
  // Each call replaces package.json, but other files in ext/e stay for the rest of the test.
  Result<ExtensionManifest> read(const std::string& json) {
    f.package("ext", "e", json);
    return read_package_manifest(f.settings, folder());
  }
  std::string folder() const { return f.tmp.at("ext/e"); }
  std::string file() const { return folder() + "/package.json"; }
  ExtensionFixture f;
};

// Only the name is required. A missing publisher becomes "unknown" and is part of the id, the
// display name falls back to the name, and a package with no entry at all is still accepted as
// kind "node".
TEST_F(PackageManifest, OnlyANameGivesTheDefaults) {
  auto m = read(R"({"name":"lint"})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(Json(*m).dump(),
            R"({"id":"unknown.lint","publisher":"unknown","name":"lint","displayName":"lint","version":"0.0.0",)"
            R"("path":")" +
                folder() +
                R"(","kind":"node","main":null,"browser":null,"wasmBinary":null,"source":"external","builtin":false,)"
                R"("activationEvents":[],"contributesKeys":[]})");
}

TEST_F(PackageManifest, MembersAreTakenAsWritten) {
  // The manifest names this file without its .js ending. Without the file, the read would be
  // refused for a missing entry.
  f.tmp.write("ext/e/out/extension.js", "");
  auto m = read(R"({"publisher":"acme","name":"tool","displayName":"Tool","version":"1.2.3","main":"./out/extension",)"
                R"("activationEvents":["onStartup",5,null,"onLanguage:x"],)"
                R"("contributes":{"themes":[],"languages":[],"commands":[]}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->id, "acme.tool");
  EXPECT_EQ(m->display_name, "Tool");
  // The entry is kept as written. Finding out/extension.js only proves that it exists and does not
  // change the member.
  EXPECT_EQ(m->main, "./out/extension");
  // Array elements that are not strings, here 5 and null, are skipped without an error.
  EXPECT_EQ(m->activation_events, (std::vector<std::string>{"onStartup", "onLanguage:x"}));
  // The keys come out sorted, although the file lists themes first. An empty list under a key
  // still counts as a contribution.
  EXPECT_EQ(m->contributes_keys, (std::vector<std::string>{"commands", "languages", "themes"}));

  // A member of the wrong type as a whole reads as empty and does not refuse the manifest.
  auto array = read(R"({"name":"n","contributes":["x"],"activationEvents":"onStartup"})");
  ASSERT_TRUE(array);
  EXPECT_TRUE(array->contributes_keys.empty());
  EXPECT_TRUE(array->activation_events.empty());
}

TEST_F(PackageManifest, EntryTests) {
  struct Case {
    const char* json;
    std::vector<const char*> files;
    const char* missing;  // null: accepted
  };
  // "main.mjs" is satisfied by main.js because the ending is replaced, not extended. ".hidden"
  // counts as a name without an ending and becomes .hidden.js, and "out/" loses its slash before
  // .js is added. A folder is enough for "dir". In the case with both members, an existing browser
  // entry does not make up for a missing main.
  const Case cases[] = {
      {R"({"name":"n","main":"main.mjs"})", {"main.js"}, nullptr},
      {R"({"name":"n","main":"main"})", {"main.js"}, nullptr},
      {R"({"name":"n","main":".hidden"})", {".hidden.js"}, nullptr},
      {R"({"name":"n","main":"out/"})", {"out.js"}, nullptr},
      {R"({"name":"n","main":"dir"})", {"dir/x"}, nullptr},
      {R"({"name":"n","browser":"web.js"})", {"web.js"}, nullptr},
      {R"({"name":"n","main":"gone.js","browser":"web.js"})", {"web.js"}, "gone.js"},
      {R"({"publisher":"p","name":"n","browser":"none"})", {}, "none"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets its own folder, so a main.js left by one case cannot satisfy the next.
    std::string dir = "ext/e" + std::to_string(i++);
    for (const char* file : c.files) f.tmp.write(dir + "/" + file, "");
    f.tmp.write(dir + "/package.json", c.json);
    auto m = read_package_manifest(f.settings, f.tmp.at(dir));
    if (!c.missing) {
      EXPECT_TRUE(m) << c.json << ": " << m.error();
      continue;
    }
    ASSERT_FALSE(m) << c.json;
    // The error names the full id. The quotes in the search matter: they match the value "p" but
    // not the start of the key "publisher".
    std::string publisher = std::string(c.json).find("\"p\"") != std::string::npos ? "p" : "unknown";
    EXPECT_EQ(m.error(), "entry '" + std::string(c.missing) + "' missing for extension " + publisher + ".n");
  }
}

TEST_F(PackageManifest, RefusedFiles) {
  // A name of the wrong type is reported like a missing one, and so is a document that is not an
  // object.
  EXPECT_EQ(read(R"({"name":5})").error(), "manifest missing 'name' in " + file());
  EXPECT_EQ(read(R"([1,2])").error(), "manifest missing 'name' in " + file());
  // Reading is strict JSON: a byte order mark, a comment, a trailing comma and an unfinished
  // object are each refused. Only the start of the message is compared, as the rest depends on the
  // fault.
  for (const std::string& text : {std::string("\xEF\xBB\xBF{\"name\":\"n\"}"), std::string("{\"name\":\"n\"} // c"),
                                  std::string("{\"name\":\"n\",}"), std::string("{")}) {
    auto m = read(text);
    ASSERT_FALSE(m) << text;
    EXPECT_TRUE(m.error().starts_with("parse " + file() + ": ")) << m.error();
  }
  // The bytes are checked as UTF-8 before parsing, so the message begins with "read" and not
  // "parse".
  EXPECT_EQ(read("{\"name\":\"n\xFF\"}").error(), "read " + file() + ": stream did not contain valid UTF-8");
  // 200 arrays inside the object make 201 levels, well over the limit.
  std::string deep = "{\"name\":\"n\",\"x\":" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(read(deep).error(), "parse " + file() + ": nesting deeper than 128 levels");
  // 127 arrays plus the enclosing object make exactly 128 levels, the deepest nesting that is
  // accepted.
  std::string fine = "{\"name\":\"n\",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_TRUE(read(fine));
  EXPECT_EQ(read_package_manifest(f.settings, f.tmp.at("nowhere")).error(),
            "read " + f.tmp.at("nowhere/package.json") + ": No such file or directory (os error 2)");
}

// Works on the folder ext/w. Every read also writes ext.wasm, so a refusal there comes from the
// manifest text and not from a missing binary.
class OrbinManifest : public ::testing::Test {
 protected:
  Result<ExtensionManifest> read(const std::string& toml) {
    f.tmp.write("ext/w/orbin.toml", toml);
    f.tmp.write("ext/w/ext.wasm", "");
    return read_orbin_manifest(f.settings, f.tmp.at("ext/w"));
  }
  std::string file() const { return f.tmp.at("ext/w/orbin.toml"); }
  ExtensionFixture f;
};

// Unknown keys and tables are ignored at the top level and inside the known tables.
TEST_F(OrbinManifest, ReadsTheRecords) {
  auto m = read(R"(
unknown_top = 1
[extension]
id = "acme.tools.lint"
name = "Lint"
version = "0.3.0"
description = "d"
wasm = "ext.wasm"
extra = true
[activation]
events = ["onLanguage:rust"]
[contributes]
languages = ["rust"]
commands = [{ id = "a", title = "A" }]
[other]
x = 1
)");
  ASSERT_TRUE(m) << m.error();
  // The id is split at its first dot, so "acme.tools.lint" gives publisher "acme" and name
  // "tools.lint". The record's own name becomes the display name. The contributed keys are not
  // sorted as they are for package.json.
  EXPECT_EQ(Json(*m).dump(), R"({"id":"acme.tools.lint","publisher":"acme","name":"tools.lint","displayName":"Lint",)"
                             R"("version":"0.3.0","path":")" +
                                 f.tmp.at("ext/w") +
                                 R"(","kind":"wasm","main":null,"browser":null,"wasmBinary":"ext.wasm",)"
                                 R"("source":"external","builtin":false,"activationEvents":["onLanguage:rust"],)"
                                 R"("contributesKeys":["languages","commands"]})");

  // An id without a dot is all name, and the publisher becomes "unknown". The empty commands list
  // adds no key, unlike an empty list in package.json.
  auto plain = read(
      "[extension]\nid = \"solo\"\nname = \"S\"\nversion = \"1\"\nwasm = \"ext.wasm\"\n"
      "[contributes]\nlanguages = [\"x\"]\ncommands = []\n");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->publisher, "unknown");
  EXPECT_EQ(plain->name, "solo");
  EXPECT_EQ(plain->contributes_keys, std::vector<std::string>{"languages"});
  // An id that ends in its dot leaves an empty name and is accepted. The [[contributes.commands]]
  // form counts just as the inline tables above do.
  auto tables = read(
      "[extension]\nid = \"a.\"\nname = \"S\"\nversion = \"1\"\nwasm = \"ext.wasm\"\n"
      "[[contributes.commands]]\nid = \"c\"\ntitle = \"C\"\n");
  ASSERT_TRUE(tables) << tables.error();
  EXPECT_EQ(tables->name, "");
  EXPECT_EQ(tables->contributes_keys, std::vector<std::string>{"commands"});
}

TEST_F(OrbinManifest, RefusedFiles) {
  const std::string head = "[extension]\nid = \"a.b\"\nname = \"N\"\n";
  // This text is valid alone, so in the cases built on it the added line causes the refusal. It
  // ends inside [extension], which is why an appended key lands in that table, while "activation =
  // 5" has to go in front to be a top-level key.
  const std::string full = head + "version = \"1\"\nwasm = \"ext.wasm\"\n";
  const std::string cases[] = {
      head + "wasm = \"ext.wasm\"\n",                         // no version
      head + "version = 1\nwasm = \"ext.wasm\"\n",            // a number for a string
      head + "version = \"1\"\n",                             // no wasm
      full + "description = 5\n",                             // the unused description is still checked
      full + "[activation]\nevents = [\"a\", 1]\n",           // a non-string event
      full + "[contributes]\ncommands = [\"x\"]\n",           // commands that are not tables
      full + "[contributes]\ncommands = [{ id = \"x\" }]\n",  // a command without a title
      full + "version = \"2\"\n",                             // a key given twice
      "activation = 5\n" + full,                              // a table of the wrong type
      "[extension\n",                                         // a syntax error
      "x = 1\n",                                              // no extension table
  };
  for (const auto& text : cases) {
    auto m = read(text);
    ASSERT_FALSE(m) << text;
    EXPECT_TRUE(m.error().starts_with("parse " + file() + ": ")) << m.error();
  }
  EXPECT_EQ(read(full + "x = \"\xFF\"\n").error(), "read " + file() + ": stream did not contain valid UTF-8");
  f.tmp.write("ext/w2/orbin.toml", head + "version = \"1\"\nwasm = \"missing.wasm\"\n");
  // The manifest itself is well formed. The binary is looked for afterwards, and its error names
  // the id and not the file path.
  EXPECT_EQ(read_orbin_manifest(f.settings, f.tmp.at("ext/w2")).error(),
            "wasm binary 'missing.wasm' not found for extension a.b");
}

TEST(ExtensionSource, BuiltinUserOrExternal) {
  ExtensionFixture f;
  // Without this folder the built-in location would fall back to the development one, and the
  // first checks would not match.
  std::string builtin = f.tmp.mkdir("install/extensions");
  f.tmp.symlink(builtin, "linked-builtin");
  EXPECT_EQ(classify_extension_source(f.settings, builtin + "/x"), (std::pair<std::string, bool>{"builtin", true}));
  // The root folder itself belongs to its source, not just what lies below it.
  EXPECT_EQ(classify_extension_source(f.settings, builtin), (std::pair<std::string, bool>{"builtin", true}));
  // Discovery reaches folders through canonical roots; the built-in folder named through a
  // link is compared in its canonical form too.
  f.settings.resource_dir = f.tmp.at("linked-install");
  f.tmp.symlink(f.resources, "linked-install");
  EXPECT_EQ(classify_extension_source(f.settings, fs::canonical(builtin).string() + "/x").first, "builtin");
  // The path is normalised before the comparison, so "/./" does not hide the user folder.
  EXPECT_EQ(classify_extension_source(f.settings, f.user_root() + "/./y").first, "user");
  EXPECT_TRUE(fs::is_directory(f.user_root())) << "classifying creates the user folder";
  // The name "extensions-old" starts with the same letters as the built-in folder. Whole path
  // components have to match, so it stays external.
  EXPECT_EQ(classify_extension_source(f.settings, builtin + "-old/x").first, "external");
  EXPECT_EQ(classify_extension_source(f.settings, f.tmp.at("elsewhere")).first, "external");
}

}  // namespace
}  // namespace orbin::extensions
