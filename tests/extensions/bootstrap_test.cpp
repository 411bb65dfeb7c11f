/*
 * Exercises the extension bootstrap from its helpers up to the whole command. The first tests use
 * hand-made manifests and a fake load to check answer entries, the choice of WASM manifests and
 * how the loader deals with failures. The RealBootstrap tests write extension folders into a
 * temporary tree, hand settings to the harness and call extension_platform_bootstrap with a real
 * Node.js and compiled components. Loading goes on after the command has answered, so these tests
 * wait for the ready event before they ask which extensions are loaded.
 */
#include "extensions/bootstrap.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "extensions/fixture.hpp"
#include "extensions/node_runtime.hpp"
#include "support/build_paths.hpp"
#include "support/harness.hpp"
#include "support/log_capture.hpp"
#include "support/websocket_client.hpp"
#include "wasm/runtime.hpp"

namespace orbin::extensions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ExtensionFixture;
using Level = log::Level;

// Sets only the id and kind. The other members keep their defaults, and the nulls and empty lists
// expected of the WASM entry rest on that.
ExtensionManifest manifest(std::string id, ExtensionKind kind) {
  ExtensionManifest m;
  m.id = std::move(id);
  m.kind = kind;
  return m;
}

TEST(BootstrapEntries, MembersInByteOrderWithTheManifestsNames) {
  ExtensionManifest node = manifest("pub.node", ExtensionKind::Node);
  node.publisher = "pub";
  node.name = "node";
  node.display_name = "Node Thing";
  node.version = "1.2.3";
  node.path = "/ext/node";
  node.main = "out/main.js";
  node.source = "user";
  node.activation_events = {"onLanguage:x", "*"};
  node.contributes_keys = {"commands", "languages"};
  // The entry's name is taken from display_name and its location from path, while publisher and
  // source do not appear at all. Comparing the dumped text pins the member order and the explicit
  // nulls along with the values.
  EXPECT_EQ(bootstrap_extension_entry(node).dump(),
            R"({"activationEvents":["onLanguage:x","*"],"browser":null,"contributes":["commands","languages"],)"
            R"("id":"pub.node","kind":"node","location":"/ext/node","main":"out/main.js","name":"Node Thing",)"
            R"("version":"1.2.3","wasmBinary":null})");

  // No version is set here: it is written as an empty string, whereas the unset main and browser
  // become null.
  ExtensionManifest wasm = manifest("w.x", ExtensionKind::Wasm);
  wasm.display_name = "W";
  wasm.path = "/ext/w";
  wasm.wasm_binary = "x.wasm";
  EXPECT_EQ(bootstrap_extension_entry(wasm).dump(),
            R"({"activationEvents":[],"browser":null,"contributes":[],"id":"w.x","kind":"wasm",)"
            R"("location":"/ext/w","main":null,"name":"W","version":"","wasmBinary":"x.wasm"})");
}

TEST(BootstrapEntries, SelectionKeepsTheWasmManifestsThatNameABinaryInOrder) {
  // "c" stands before "a" so that a sorted result would fail. "none" has the right kind but no
  // binary, and "n" has a binary but the wrong kind, so each half of the condition drops one
  // manifest.
  std::vector<ExtensionManifest> all = {manifest("c", ExtensionKind::Wasm), manifest("n", ExtensionKind::Node),
                                        manifest("a", ExtensionKind::Wasm), manifest("none", ExtensionKind::Wasm)};
  all[0].wasm_binary = all[2].wasm_binary = "x.wasm";
  all[1].wasm_binary = "a node manifest never counts";
  std::vector<std::string> ids;
  for (const auto& m : select_wasm_manifests(all)) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a"}));
}

// The loader's body with a fake load: every manifest is tried in order, failures are warned
// about by id and skipped, and the payload is the number handed over.
TEST(WasmLoader, FailuresAreLoggedSkippedAndStillCounted) {
  // The ids whose load fails, and the exact warnings that must follow, in the order of the
  // manifests.
  struct Case {
    std::set<std::string> failing;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {{}, {}},
      {{"b.two"}, {"[platform] failed to load WASM ext b.two: no good: b.two"}},
      {{"a.one", "b.two", "c.three"},
       {"[platform] failed to load WASM ext a.one: no good: a.one",
        "[platform] failed to load WASM ext b.two: no good: b.two",
        "[platform] failed to load WASM ext c.three: no good: c.three"}},
  };
  for (const auto& c : cases) {
    // Each case gets its own app and log capture, so the single event and the warnings counted
    // below belong to this case alone.
    testing::TestApp app;
    testing::LogCapture logs;
    std::vector<std::string> tried;
    WasmLoadingJob job;
    // The job holds a pointer to the handle, so the app has to outlive the loader; here the loader
    // is called directly and both live in this scope.
    job.app = &app.handle;
    for (const char* id : {"a.one", "b.two", "c.three"}) job.manifests.push_back(manifest(id, ExtensionKind::Wasm));
    // This count is taken before anything is loaded and ends up as the event's payload. That is
    // why the payload is 3 even in the case where all three loads fail.
    job.count = job.manifests.size();
    job.load = [&](const ExtensionManifest& m) -> Result<void> {
      tried.push_back(m.id);
      // The message repeats the id, so it shows twice in a warning: once from the loader's prefix
      // and once from this error, as in "ext b.two: no good: b.two".
      if (c.failing.count(m.id)) return fail("no good: " + m.id);
      return {};
    };
    wasm_extension_loader(std::move(job));

    EXPECT_EQ(tried, (std::vector<std::string>{"a.one", "b.two", "c.three"}));
    std::vector<std::string> warnings;
    // The target is checked on every captured line, but only warnings are collected; the closing
    // info line is checked separately.
    for (const auto& line : logs.lines()) {
      EXPECT_EQ(line.target, "orbin_lib::commands::extension_platform");
      if (line.level == Level::Warn) warnings.push_back(line.text);
    }
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_TRUE(logs.has(Level::Info, "[platform] 3 WASM extensions loaded, emitting ready event"));
    auto events = app.events.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "orbin-wasm-extensions-ready");
    EXPECT_EQ(events[0].payload.dump(), "3");
  }
}

// ---- the command, with the real Node.js, the host script and real components ----------------

class RealBootstrap : public ::testing::Test {
 protected:
  // Skipping returns from here before anything is managed, and googletest then leaves out the test
  // body but still runs TearDown. The host script is copied from the source tree into the
  // fixture's resources, so the tests run the real one.
  void SetUp() override {
    if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "no Node.js on this machine";
    fs::create_directories(f.resources + "/extension-host");
    fs::copy_file(fs::path(build_paths::source_dir) / "resources/extension-host/server.cjs",
                  f.resources + "/extension-host/server.cjs");
    f.settings.port_wait = 20s;
    // The managed object is built from f.settings as it stands now. A test that changes f.settings
    // later manages a new object before it calls the command.
    harness.manage(std::make_shared<ExtensionPlatformSettings>(f.settings));
    harness.manage(std::make_shared<ExtensionPlatformSupervisor>());
    auto runtime = WasmExtensionRuntime::create();
    ASSERT_TRUE(runtime) << runtime.error();
    harness.manage(*runtime);
  }
  void TearDown() override {
    // The supervisor is missing when SetUp was skipped, hence the check. The stop has to answer ok
    // even if no host is running, as after a failed start or after a test that stopped its host
    // itself.
    if (harness.app().state().try_get<ExtensionPlatformSupervisor>()) harness.ok("extension_platform_stop");
  }

  // A WebAssembly extension folder (in the user's extensions, or under `root`) whose component
  // is a copy of the built fixture `fixture`.
  void wasm_extension(const std::string& folder, const std::string& id, const std::string& fixture,
                      const std::string& root = "home/.orbin/extensions") {
    // The binary is named ext.wasm whatever the fixture is called, so the manifests differ only in
    // id and name. The manifest is written first because copy_file creates no folders, and
    // copy_file also throws if its target exists, so a folder can be made only once per test.
    std::string rel = root + "/" + folder;
    f.tmp.write(rel + "/orbin.toml", "[extension]\nid = \"" + id + "\"\nname = \"" + folder +
                                         "\"\nversion = \"1.0.0\"\nwasm = \"ext.wasm\"\n");
    fs::copy_file(std::string(build_paths::wasm_fixtures) + "/" + fixture + ".wasm", f.tmp.at(rel + "/ext.wasm"));
  }
  std::string user_rel() const { return "home/.orbin/extensions"; }

  // Returns the ready events recorded since the harness was made, not just those of the latest
  // bootstrap. Tests that call the command repeatedly therefore compare against an earlier count.
  std::vector<RecordingEventSink::Event> ready_events() {
    std::vector<RecordingEventSink::Event> out;
    for (auto& e : harness.events().events())
      if (e.name == "orbin-wasm-extensions-ready") out.push_back(e);
    return out;
  }

  // Declared before the harness and so destroyed after it, which keeps the temporary tree in place
  // while the harness is torn down.
  ExtensionFixture f;
  testing::CommandHarness harness;
};

TEST_F(RealBootstrap, AnswersStartsTheHostLoadsInTheBackgroundAndReusesTheHost) {
  f.tmp.write(user_rel() + "/node-ext/package.json",
              R"({"publisher":"p","name":"node-ext","displayName":"Node Ext","version":"1.0.0",)"
              R"("main":"out/main.js","activationEvents":["*"],"contributes":{"commands":[]}})");
  f.tmp.write(user_rel() + "/node-ext/out/main.js", "");
  f.tmp.write(user_rel() + "/bare/package.json", R"({"publisher":"p","name":"bare","version":"0.1.0"})");
  wasm_extension("hover", "t.hover", "provider");
  wasm_extension("life", "t.life", "lifecycle");
  // An existing component that fails to load: its activation answers an error.
  wasm_extension("broken", "t.broken", "activate-error");
  testing::LogCapture logs;

  Json first = harness.ok("extension_platform_bootstrap");
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"extensions", "initDataJson", "paths", "runtime", "sessionKind", "transport"}));
  EXPECT_EQ(first["sessionKind"], "local");
  // The port is not fixed in advance, so the expected endpoint is built from the one the
  // supervisor holds.
  auto port = harness.app().state().try_get<ExtensionPlatformSupervisor>()->snapshot().port;
  ASSERT_TRUE(port);
  EXPECT_EQ(first["transport"].dump(),
            R"({"endpoint":"ws://127.0.0.1:)" + std::to_string(*port) + R"(/","kind":"websocket"})");
  // Only the version depends on the machine, so it is resolved again here. This test names no
  // ORBIN_NODE_BINARY, and the answer then gives the source as system and the path as the bare
  // command name.
  auto node = resolve_node_runtime(f.settings);
  ASSERT_TRUE(node);
  EXPECT_EQ(first["runtime"], Json::parse(R"({"bundled":false,"path":"node","source":"system","version":")" +
                                          node->version.value() + "\"}"));
  const fs::path home = fs::canonical(f.home);
  // These paths are expected as the settings spell them, with ".." left in place, whereas an
  // extension's location is canonical. That is why f.home is used here and the canonical home for
  // the location below.
  EXPECT_EQ(first["paths"].dump(), Json({{"builtinExtensionsDir", f.dev_resources + "/../extensions"},
                                         {"globalStorageDir", f.home + "/.orbin/data/User/globalStorage"},
                                         {"serverScript", f.resources + "/extension-host/server.cjs"},
                                         {"userExtensionsDir", f.home + "/.orbin/extensions"}})
                                       .dump());
  EXPECT_TRUE(fs::is_directory(f.home + "/.orbin/data/User/globalStorage"));

  // Every kind, in discovery order (by id); the one without an entry point is listed too.
  std::vector<std::string> listed;
  for (const auto& e : first["extensions"])
    listed.push_back(e["id"].get<std::string>() + ":" + e["kind"].get<std::string>());
  EXPECT_EQ(listed, (std::vector<std::string>{"p.bare:node", "p.node-ext:node", "t.broken:wasm", "t.hover:wasm",
                                              "t.life:wasm"}));
  // Index 0 is p.bare, whose package.json names no main; index 3 is t.hover.
  EXPECT_EQ(first["extensions"][0]["main"], nullptr);
  EXPECT_EQ(first["extensions"][3]["wasmBinary"], "ext.wasm");
  EXPECT_EQ(first["extensions"][3]["location"], (home / ".orbin/extensions/hover").string());

  // The init data lists the Node.js extensions that have an entry point.
  ASSERT_TRUE(first["initDataJson"].is_string());
  // The init data is JSON text held in a string member, so it has to be parsed a second time.
  Json init = Json::parse(first["initDataJson"].get<std::string>());
  ASSERT_EQ(init["extensions"].size(), 1u);
  EXPECT_EQ(init["extensions"][0]["identifier"]["id"], "p.node-ext");

  EXPECT_TRUE(logs.has(Level::Info, "[platform] loading 3 WASM extensions in background"));
  // The components are still loading when the command answers. The predicate ignores its argument
  // and looks at the recorded events; 60 seconds is the upper limit, not a fixed delay.
  harness.wait_for([&](const auto&) { return !ready_events().empty(); }, 60s);
  auto ready = ready_events();
  ASSERT_EQ(ready.size(), 1u) << "no ready event";
  // The payload counts attempts, not successes: t.broken is one of the 3 but is missing from the
  // list of loaded extensions.
  EXPECT_EQ(ready[0].payload.dump(), "3");
  EXPECT_EQ(harness.ok("wasm_list_extensions"), Json::parse(R"(["t.hover","t.life"])"));
  std::vector<std::string> warnings;
  // Filtered by target as well as level, since other parts of the running application may log
  // warnings of their own.
  for (const auto& line : logs.lines())
    if (line.level == Level::Warn && line.target == "orbin_lib::commands::extension_platform")
      warnings.push_back(line.text);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("[platform] failed to load WASM ext t.broken: ")) << warnings[0];
  EXPECT_TRUE(logs.has(Level::Info, "[platform] 3 WASM extensions loaded, emitting ready event"));

  // The host runs with its own init data and accepts the application's page.
  {
    // The block ends the socket's life before the second bootstrap.
    testing::Socket s(*port);
    ASSERT_TRUE(s.connected());
    s.send(testing::handshake(*port, "127.0.0.1", "Origin: orbin://localhost\r\n"));
    EXPECT_TRUE(s.http_head().starts_with("HTTP/1.1 101"));
    // The first frame after the upgrade lists the extensions the host was given. Here the id sits
    // directly in the description, while the init data keeps it under identifier.
    Json hello = Json::parse(s.frame());
    ASSERT_EQ(hello["extensions"].size(), 1u);
    EXPECT_EQ(hello["extensions"][0]["id"], "p.node-ext");
  }

  // A second call reuses the host, builds new init data and loads everything again.
  Json second = harness.ok("extension_platform_bootstrap");
  // The same endpoint, port included, means that no second host was started.
  EXPECT_EQ(second["transport"], first["transport"]);
  EXPECT_NE(second["initDataJson"], first["initDataJson"]);
  EXPECT_EQ(second["extensions"], first["extensions"]);
  harness.wait_for([&](const auto&) { return ready_events().size() >= 2; }, 60s);
  ASSERT_EQ(ready_events().size(), 2u);
  EXPECT_EQ(ready_events()[1].payload.dump(), "3");
  // Still 1 after two bootstraps: starting the host counts, reusing it does not.
  EXPECT_EQ(harness.app().state().try_get<ExtensionPlatformSupervisor>()->snapshot().restart_count, 1u);
  // Loading the same components again replaces them rather than listing an id twice.
  EXPECT_EQ(harness.ok("wasm_list_extensions"), Json::parse(R"(["t.hover","t.life"])"));
}

// A component that came with the folder the editor started in runs only when the user says so;
// it stays in the answer either way.
TEST_F(RealBootstrap, WorkingDirectoryExtensionsLoadOnlyWhenTrusted) {
  wasm_extension("hover", "t.hover", "provider");
  wasm_extension("local", "w.local", "lifecycle", "work/extensions");
  wasm_extension("built", "w.built", "null", "work/dist/extensions");
  // The ids in the warning are in id order, w.built before w.local, although the folders were made
  // the other way round.
  const char* const warning =
      "[platform] not loading the WASM extensions of the working directory (w.built, w.local): set "
      "ORBIN_TRUST_WORKING_DIRECTORY_EXTENSIONS=1 to trust them";
  // The empty value stands for an unset variable, because the set below is skipped for it. "yes"
  // shows that only 1 counts as consent. The variable is not cleared between rounds, so the unset
  // round has to come first.
  for (const char* value : {"", "yes", "1"}) {
    SCOPED_TRACE(value);
    bool trusted = std::string_view(value) == "1";
    if (*value) f.settings.environment.set(kTrustWorkingDirectoryExtensions, value);
    harness.manage(std::make_shared<ExtensionPlatformSettings>(f.settings));
    testing::LogCapture logs;
    // Events pile up over the rounds, so each round waits for one more than it started with: 0 to
    // 1, then 1 to 2, then 2 to 3.
    std::size_t events_before = ready_events().size();
    Json answer = harness.ok("extension_platform_bootstrap");
    std::vector<std::string> listed;
    for (const auto& e : answer["extensions"]) listed.push_back(e["id"]);
    EXPECT_EQ(listed, (std::vector<std::string>{"t.hover", "w.built", "w.local"}));
    harness.wait_for([&](const auto&) { return ready_events().size() > events_before; }, 60s);
    ASSERT_EQ(ready_events().size(), events_before + 1);
    // Extensions held back are left out of the count altogether, unlike those that fail to load:
    // the payload is 1 without trust and 3 with it.
    EXPECT_EQ(ready_events().back().payload.dump(), trusted ? "3" : "1");
    EXPECT_EQ(harness.ok("wasm_list_extensions"),
              trusted ? Json::parse(R"(["t.hover","w.built","w.local"])") : Json::parse(R"(["t.hover"])"));
    EXPECT_EQ(logs.has(Level::Warn, warning), !trusted);
    // Clears this round's working directory extensions before the next. In the untrusted rounds
    // neither was loaded, so unloading an id that is not loaded has to answer ok too.
    for (const char* id : {"w.built", "w.local"}) harness.ok("wasm_unload_extension", {{"extensionId", id}});
  }
}

// So does a Node.js extension: listed either way, handed to the host (and put in the answer's
// init data) only when trusted.
TEST_F(RealBootstrap, WorkingDirectoryNodeExtensionsReachTheHostOnlyWhenTrusted) {
  // Pairs a folder with a publisher. The folder's last part becomes the name, so
  // "work/dist/extensions/built" with "w" gives the id w.built.
  const std::pair<const char*, const char*> packages[] = {
      {"home/.orbin/extensions/mine", "p"}, {"work/extensions/local", "w"}, {"work/dist/extensions/built", "w"}};
  for (const auto& [folder, publisher] : packages) {
    std::string name = fs::path(folder).filename();
    f.tmp.write(std::string(folder) + "/package.json", R"({"publisher":")" + std::string(publisher) + R"(","name":")" +
                                                           name + R"(","version":"1.0.0","main":"m.js"})");
    f.tmp.write(std::string(folder) + "/m.js", "");
  }
  const char* const warning =
      "[platform] not loading the Node extensions of the working directory (w.built, w.local): set "
      "ORBIN_TRUST_WORKING_DIRECTORY_EXTENSIONS=1 to trust them";
  // Reads the ids from all three lists compared below: the init data nests the id under
  // identifier, while the answer's entries and the host's greeting have it at the top.
  auto ids = [](const Json& descriptions) {
    std::vector<std::string> out;
    for (const auto& d : descriptions) out.push_back(d.contains("identifier") ? d["identifier"]["id"] : d["id"]);
    return out;
  };
  for (const char* value : {"", "yes", "1"}) {
    SCOPED_TRACE(value);
    bool trusted = std::string_view(value) == "1";
    // What the host should receive; the answer's own list is the same in every round.
    const std::vector<std::string> handed =
        trusted ? std::vector<std::string>{"p.mine", "w.built", "w.local"} : std::vector<std::string>{"p.mine"};
    if (*value) f.settings.environment.set(kTrustWorkingDirectoryExtensions, value);
    harness.manage(std::make_shared<ExtensionPlatformSettings>(f.settings));
    testing::LogCapture logs;
    Json answer = harness.ok("extension_platform_bootstrap");
    EXPECT_EQ(ids(answer["extensions"]), (std::vector<std::string>{"p.mine", "w.built", "w.local"}));
    EXPECT_EQ(ids(Json::parse(answer["initDataJson"].get<std::string>())["extensions"]), handed);
    auto port = harness.app().state().try_get<ExtensionPlatformSupervisor>()->snapshot().port;
    ASSERT_TRUE(port);
    {
      testing::Socket s(*port);
      ASSERT_TRUE(s.connected());
      s.send(testing::handshake(*port, "127.0.0.1", "Origin: orbin://localhost\r\n"));
      EXPECT_TRUE(s.http_head().starts_with("HTTP/1.1 101"));
      // Asks the running host itself, so that the init data in the answer and what the host really
      // works with are both checked.
      EXPECT_EQ(ids(Json::parse(s.frame())["extensions"]), handed);
    }
    EXPECT_EQ(logs.has(Level::Warn, warning), !trusted);
    harness.ok("extension_platform_stop");  // the next round starts a host of its own
  }
}

TEST_F(RealBootstrap, WithoutWasmManifestsThereIsNoLoaderAndNoEvent) {
  f.tmp.write(user_rel() + "/node-ext/package.json",
              R"({"publisher":"p","name":"node-ext","version":"1.0.0","main":"m.js"})");
  f.tmp.write(user_rel() + "/node-ext/m.js", "");
  // Naming a binary through this variable makes the answer say "bundled", even though it is the
  // machine's own Node.js.
  f.settings.environment.set("ORBIN_NODE_BINARY", "/usr/bin/node");
  harness.manage(std::make_shared<ExtensionPlatformSettings>(f.settings));
  testing::LogCapture logs;
  Json answer = harness.ok("extension_platform_bootstrap");
  EXPECT_EQ(answer["runtime"]["path"], "/usr/bin/node");
  EXPECT_EQ(answer["runtime"]["source"], "bundled");
  EXPECT_EQ(answer["runtime"]["bundled"], true);
  EXPECT_EQ(answer["extensions"].size(), 1u);
  // An event that must not come cannot be waited for, so a stray loader gets 300 ms to show
  // itself.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(ready_events().empty());
  // Not even the "loading" line may appear when there is nothing to load.
  for (const auto& text : logs.texts()) EXPECT_FALSE(text.starts_with("[platform]")) << text;
}

TEST_F(RealBootstrap, AFailedHostStartLoadsNothing) {
  wasm_extension("hover", "t.hover", "provider");
  // PATH points at an empty folder, so the lookup fails even though SetUp found /usr/bin/node.
  f.settings.environment.set("PATH", f.tmp.mkdir("empty"));
  harness.manage(std::make_shared<ExtensionPlatformSettings>(f.settings));
  testing::LogCapture logs;
  EXPECT_EQ(harness.err("extension_platform_bootstrap"), std::string(kNodeNotFound));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(ready_events().empty());
  // t.hover is a component that loads in the other tests, so the empty list shows that loading
  // does not begin when the host cannot start.
  EXPECT_EQ(harness.ok("wasm_list_extensions"), Json::array());
  for (const auto& text : logs.texts()) EXPECT_FALSE(text.starts_with("[platform]")) << text;
}

}  // namespace
}  // namespace orbin::extensions
