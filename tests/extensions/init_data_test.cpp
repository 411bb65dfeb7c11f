/*
 * Checks the JSON document handed to the extension host, from its time format up to the full
 * answer of the extension_platform_init_data command. The main test writes extension folders below
 * the fixture's temporary home, installs the settings in a command harness and compares the answer
 * with a literal document. Values that depend on the run, such as the process id, the paths and
 * the telemetry, are filled into the expected document before the comparison. The last test goes
 * past the command and calls the description and document builders directly.
 */
#include "extensions/init_data.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "extensions/fixture.hpp"

namespace orbin::extensions {
namespace {

namespace fs = std::filesystem;
using testing::ExtensionFixture;

TEST(InitDataTime, Rfc3339WithTheFewestFractionDigits) {
  const std::pair<long, const char*> cases[] = {
      {0, "2024-02-29T13:05:09+00:00"},
      {125000000, "2024-02-29T13:05:09.125+00:00"},
      {1000, "2024-02-29T13:05:09.000001+00:00"},
      {1, "2024-02-29T13:05:09.000000001+00:00"},
      {120000, "2024-02-29T13:05:09.000120+00:00"},
  };
  // 1709211909 seconds is 13:05:09 on 29 February 2024, so the conversion also has to get a leap
  // day right.
  for (const auto& [ns, text] : cases) EXPECT_EQ(rfc3339_utc({1709211909, ns}), text) << ns;
  EXPECT_EQ(rfc3339_utc({0, 0}), "1970-01-01T00:00:00+00:00");
}

TEST(InitData, TheDocumentAsTheHostExpectsIt) {
  ExtensionFixture f;
  const std::string user = "home/.orbin/extensions";
  f.tmp.write(user + "/web/web.js", "");
  // The members are out of order and "z" comes twice. The document is expected to hold them sorted
  // at every depth, with the last "z" (3) kept.
  f.package(user, "web",
            R"({"publisher":"p","name":"web","browser":"web.js","z":1,"a":{"y":2,"b":[{"d":1,"c":2}]},"z":3})");
  // With neither main nor browser this extension has nothing for the host to run, so it is absent
  // from the expected list.
  f.package(user, "theme", R"({"publisher":"p","name":"theme","contributes":{"themes":[]}})");
  f.tmp.write(user + "/wasm/orbin.toml",
              "[extension]\nid = \"p.wasm\"\nname = \"W\"\nversion = \"1\"\nwasm = \"x.wasm\"\n");
  f.tmp.write(user + "/wasm/x.wasm", "");
  // Read alone, this would pass as a Node extension with an existing entry. The folder is still
  // absent from the expected list, because the orbin.toml beside it decides.
  f.tmp.write(user + "/wasm/package.json", R"({"name":"wasm","main":"x.wasm"})");

  testing::CommandHarness run;
  f.install(run);
  auto first = run.call("extension_platform_init_data", Json::object());
  ASSERT_TRUE(first.ok) << first.text;
  Json answer = Json::parse(first.text);
  ASSERT_TRUE(answer.is_string()) << "the document travels as one JSON string";
  // Two parses are needed: the first yields the string, the second the document inside it.
  Json doc = Json::parse(answer.get<std::string>());
  EXPECT_EQ(answer.get<std::string>(), doc.dump()) << "compact";

  Json& telemetry = doc["telemetryInfo"];
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const char* key : {"sessionId", "machineId", "sqmId", "devDeviceId"})
    EXPECT_TRUE(std::regex_match(telemetry[key].get<std::string>(), uuid)) << key;
  EXPECT_TRUE(std::regex_match(telemetry["firstSessionDate"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));

  const std::string data = f.home + "/.orbin/data";
  // Extension locations are reported in canonical form, while the data paths keep the home folder
  // as it was given.
  const std::string location = (fs::canonical(f.tmp.path()) / user / "web").string();
  Json expected = Json::parse(R"({"version":"1.93.0","commit":null,"parentPid":0,"environment":{
    "isExtensionDevelopmentDebug":false,"appRoot":"","appName":"Orbin","appHost":"desktop","appUriScheme":"orbin",
    "appLanguage":"en","extensionTelemetryLogResource":{"scheme":"file","path":"","authority":""},
    "isExtensionTelemetryLoggingOnly":false,"globalStorageHome":{"scheme":"file","path":"","authority":""},
    "workspaceStorageHome":{"scheme":"file","path":"","authority":""},"extensionDevelopmentLocationUri":null,
    "extensionTestsLocationUri":null},"workspace":null,"extensions":[{"identifier":{"id":"p.web"},
    "extensionLocation":{"scheme":"file","path":"","authority":""},
    "packageJson":{"a":{"b":[{"c":2,"d":1}],"y":2},"browser":"web.js","name":"web","publisher":"p","z":3},
    "isBuiltin":false,"isUnderDevelopment":false,"targetPlatform":"undefined"}],"telemetryInfo":{},"logLevel":2,
    "loggers":[],"logsLocation":{"scheme":"file","path":"","authority":""},"autoStart":true,
    "remote":{"isRemote":false,"authority":null,"connectionData":null},"uiKind":1})");
  // The command runs inside the test process, so the parent is this process.
  expected["parentPid"] = ::getpid();
  expected["environment"]["appRoot"] = f.work;
  expected["environment"]["globalStorageHome"]["path"] = data + "/User/globalStorage";
  expected["environment"]["workspaceStorageHome"]["path"] = data + "/workspaceStorage";
  expected["extensions"][0]["extensionLocation"]["path"] = location;
  expected["logsLocation"]["path"] = data + "/logs";
  // The telemetry was checked by pattern above. Copying it over leaves the rest of the document to
  // the comparison.
  expected["telemetryInfo"] = telemetry;
  // Comparing the texts and not the values also pins the order of the members.
  EXPECT_EQ(doc.dump(), expected.dump());
  // Building the document creates the global storage folder as a side effect.
  EXPECT_TRUE(fs::is_directory(data + "/User/globalStorage"));
  EXPECT_FALSE(fs::exists(data + "/logs")) << "named, not created";

  // A second build differs in the five telemetry values only.
  Json second =
      Json::parse(Json::parse(run.call("extension_platform_init_data", Json::object()).text).get<std::string>());
  // firstSessionDate is left out, since two calls close together may read the same time.
  for (const char* key : {"sessionId", "machineId", "sqmId", "devDeviceId"})
    EXPECT_NE(second["telemetryInfo"][key], telemetry[key]) << key;
  second["telemetryInfo"] = telemetry;
  second["telemetryInfo"]["firstSessionDate"] = telemetry["firstSessionDate"];
  EXPECT_EQ(second, doc);
}

// A package.json that parses is passed on whatever its type, and one that cannot be read becomes
// null. The third manifest has no entry and is dropped, which leaves two descriptions out of
// three.
TEST(InitData, PackageJsonThatIsNoObjectOrNoLongerReadable) {
  ExtensionFixture f;
  f.tmp.write("e/number/package.json", "42");
  f.tmp.write("e/gone/main.js", "");
  ExtensionManifest number, gone, no_entry;
  number.id = "p.number";
  number.path = f.tmp.at("e/number");
  number.main = "main.js";
  gone.id = "p.gone";
  gone.path = f.tmp.at("e/gone");
  gone.browser = "main.js";
  gone.builtin = true;
  no_entry.id = "p.none";
  auto described = node_extension_descriptions({number, gone, no_entry});
  ASSERT_EQ(described.size(), 2u);
  EXPECT_EQ(described[0].package_json, Json(42));
  EXPECT_TRUE(described[1].package_json.is_null());
  EXPECT_TRUE(described[1].is_builtin);
  // Without extensions the member is an empty array, not null.
  Json doc = build_init_data(f.settings, {});
  EXPECT_EQ(doc["extensions"], Json::array());
}

}  // namespace
}  // namespace orbin::extensions
