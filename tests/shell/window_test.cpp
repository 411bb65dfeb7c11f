// The real shell in a real window: the test build of the editor (the product front end plus
// the serving-rule fixtures) runs on an X server of each test's own, its pages exercise the
// scheme, the bridge, the permission check and the dialogs, and report on the console.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/json.hpp"
#include "support/build_paths.hpp"
#include "support/http_server.hpp"
#include "support/release_fixture.hpp"
#include "support/window_shell_support.hpp"

namespace orbin {
namespace {

namespace fs = std::filesystem;
using testing::PrivateDisplay;
using testing::save_screenshot;
using testing::ShellRun;

constexpr auto kReportWait = std::chrono::seconds(120);

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

std::string file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return sha256_hex(s.str());
}

fs::path fixture(std::string_view rel) { return fs::path(build_paths::source_dir) / "tests/shell/fixtures" / rel; }
fs::path product(std::string_view rel) { return fs::path(build_paths::frontend_dir) / rel; }

TEST(ShellWindow, ServesBridgesAndGuardsTheRealWindow) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  testing::TempDir data;
  // The self-update asks a local HTTPS server, through the test shell's own seam, for a
  // release signed by a key made here, to install over a folder of a release; its staging
  // folder goes below the test's folder.
  auto certificate = testing::make_test_certificate(data.path());
  testing::MinisignSigner signer;
  data.write("install/.orbin-install", "orbin-fixture-shell\n");
  data.write("install/orbin-fixture-shell", "old");
  const std::string archive_name = "orbin-0.2.0-linux-x86_64.tar.gz";
  testing::write_tar_gz(data.at(archive_name), {testing::TarEntry::file(".orbin-install", "orbin-fixture-shell\n"),
                                                testing::TarEntry::file("orbin-fixture-shell", "new", 0755)});
  const std::string artifact = testing::read_whole_file(data.at(archive_name));
  std::string manifest;
  testing::TestHttpServer releases(
      [&](const testing::HttpTestRequest& r, testing::HttpConnection& c) {
        c.respond(200, r.target == "/latest.json" ? manifest : artifact);
      },
      &certificate);
  manifest = Json{{"version", "0.2.0"},
                  {"notes", "Faster search"},
                  {"pub_date", "2024-05-01T10:00:00Z"},
                  {"platforms",
                   {{"linux-x86_64",
                     {{"url", releases.url("/" + archive_name)}, {"signature", signer.sign(data.at(archive_name))}}}}}}
                 .dump();
  ShellRun run(display, data, build_paths::fixture_shell,
               {"--probes", "--updater", releases.url("/latest.json"), signer.public_key(), certificate.cert_file,
                data.at("install")},
               {{"TMPDIR", data.str()}});
  auto probe_reports = run.wait_for("probe", 2, kReportWait);
  auto navigation = run.wait_for("navigation", 1, kReportWait);
  ASSERT_EQ(navigation.size(), 1u) << run.log();
  auto fetch_reports = run.wait_for("fetch");
  auto main_reports = run.wait_for("main");
  ASSERT_EQ(fetch_reports.size(), 1u) << run.log();
  ASSERT_EQ(main_reports.size(), 1u) << run.log();

  // ---- serving rules, as the page's fetch sees them ----
  struct Expect {
    const char* url;
    fs::path file;
    const char* type;
  };
  const Expect expected[] = {
      {"/", product("index.html"), "text/html"},
      {"/?folder=file%3A%2F%2F%2Ftmp", product("index.html"), "text/html"},
      {"/index.html#top", product("index.html"), "text/html"},
      {"/about", fixture("about.html"), "text/html"},
      {"/about/", fixture("about.html"), "text/html"},
      {"/%61bout.html", fixture("about.html"), "text/html"},
      {"/About.html", product("index.html"), "text/html"},
      {"/webview-pre", fixture("webview-pre/index.html"), "text/html"},
      {"/webview-pre/", fixture("webview-pre/index.html"), "text/html"},
      {"/fixture/style.css", fixture("fixture/style.css"), "text/css"},
      {"/fixture/data.json", fixture("fixture/data.json"), "application/json"},
      {"/fixture/module.mjs", fixture("fixture/module.mjs"), "text/javascript"},
      {"/fixture/icon.svg", fixture("fixture/icon.svg"), "image/svg+xml"},
      {"/fixture/LICENSE", fixture("fixture/LICENSE"), "text/html"},
      {"/assets/a%20b.js", fixture("assets/a b.js"), "text/javascript"},
      {"/fixture/crlf.js", fixture("fixture/crlf.js"), "text/javascript"},
      {"/fonts/one.ttf", fixture("fonts/one.ttf"), "application/font-sfnt"},
      {"/fonts/two.ttf", fixture("fonts/two.ttf"), "application/font-sfnt"},
      {"/onig.wasm", fixture("onig.wasm"), "application/wasm"},
      {"/assets/missing.js", product("index.html"), "text/html"},
      {"/fixture%2Fstyle.css", fixture("fixture/style.css"), "text/css"},
      {"/fixture\\..\\about.html", product("index.html"), "text/html"},
      {"orbin://otherhost/about.html", product("index.html"), "text/html"},
  };
  const Json& fetched = fetch_reports[0]["results"];
  ASSERT_EQ(fetched.size(), std::size(expected));
  for (std::size_t i = 0; i < fetched.size(); ++i) {
    const Json& r = fetched[i];
    SCOPED_TRACE(expected[i].url);
    ASSERT_EQ(r.value("url", ""), expected[i].url);
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["status"], 200);
    EXPECT_EQ(r["type"], expected[i].type);
    EXPECT_EQ(r["sha256"], file_sha256(expected[i].file));
    EXPECT_TRUE(r["csp"].is_null());
    // The allowed origin is the requesting window's: the app's own for same-host requests.
    if (std::string_view(expected[i].url).starts_with("/")) {
      EXPECT_EQ(r["allowOrigin"], "orbin://localhost");
    }
  }

  // ---- the bridge and the permission check, from the window "main" ----
  const Json& main = main_reports[0];
  EXPECT_EQ(main["origin"], "orbin://localhost");
  EXPECT_TRUE(main["storedRuns"].is_null());
  EXPECT_EQ(main["moduleValue"], 42);
  const Json& calls = main["calls"];
  auto err = [&](const char* name) { return calls[name].value("err", std::string("<answered ok>")); };
  EXPECT_EQ(err("minimize"), "Command plugin:window|minimize not allowed by ACL");
  EXPECT_EQ(err("execute"), "Command plugin:shell|execute not allowed by ACL");
  EXPECT_EQ(err("bareDialog"), "Command plugin:dialog not allowed by ACL");
  EXPECT_EQ(calls["appName"]["ok"], "Orbin");
  EXPECT_EQ(calls["appVersion"]["ok"], "0.1.2");
  EXPECT_EQ(calls["title"]["ok"], "Orbin");
  // Allowed: it reaches the add-on, which finds no button held down.
  EXPECT_EQ(err("dragging").find("not allowed"), std::string::npos) << calls["dragging"];
  EXPECT_EQ(err("imageNew"), "Command new not found");
  // The self-update: allowed, run, and answering the newer release the local server offers.
  EXPECT_EQ(calls["updaterCheck"]["ok"], Json::parse(R"({"version":"0.2.0","currentVersion":"0.1.2",
      "date":"2024-05-01T10:00:00Z","notes":"Faster search"})"))
      << calls["updaterCheck"];
  EXPECT_EQ(err("updaterInstall"), "no update has been downloaded");
  EXPECT_EQ(calls["updaterDownload"], calls["updaterCheck"]);
  const Json& progress = main["updateProgress"];
  ASSERT_GE(progress.size(), 3u) << progress;
  EXPECT_EQ(progress.front(), Json::parse(fmt::format(R"({{"event":"Started","contentLength":{}}})", artifact.size())));
  EXPECT_EQ(progress[1], Json::parse(fmt::format(R"({{"event":"Progress","chunkLength":{}}})", artifact.size())));
  EXPECT_EQ(progress.back(), Json::parse(R"({"event":"Finished"})"));
  EXPECT_EQ(err("shellOpenShort"), "Not allowed to open https://a");
  EXPECT_EQ(err("unknown"), "Command no_such_command not found");
  EXPECT_EQ(err("caseDiffers"), "Command Read_File not found");
  // A program command goes through the dispatcher: answered, or not found while unbuilt.
  EXPECT_TRUE(calls["program"].contains("ok") || err("program") == "Command get_os_info not found") << calls["program"];
  EXPECT_TRUE(err("programBytes") == "Command read_file not found" ||
              err("programBytes") ==
                  "invalid args `path` for command `read_file`: command read_file expected a "
                  "value for key path but the IPC call used a bytes payload")
      << calls["programBytes"];

  // JSON the native side cannot read is answered, not dropped.
  EXPECT_EQ(err("loneSurrogate").rfind("invalid call: ", 0), 0u) << calls["loneSurrogate"];

  // Events: emit and emit_to reached the listener, with the payload intact; none after unlisten.
  EXPECT_EQ(main["heard"], Json::parse(R"([{"n":1,"text":"héllo ✓ </script>"},{"n":2},[0,7,255]])"));
  EXPECT_EQ(main["shapesIntact"], true);

  // No world the page or its frames can reach holds the handler; a frame cannot call.
  EXPECT_EQ(main["handlerVisible"], false);
  EXPECT_EQ(main["frameHandlerVisible"], false);
  EXPECT_EQ(main["frameAnswered"], false);
  EXPECT_EQ(main["popupOpened"], false);
  EXPECT_EQ(navigation[0]["stayed"], true);

  // ---- other windows: another label of the app's origin, and a foreign origin ----
  std::map<std::string, Json> probes;
  for (const auto& p : probe_reports) probes[p["origin"]] = p;
  ASSERT_EQ(probes.count("orbin://localhost"), 1u) << run.log();
  ASSERT_EQ(probes.count("orbin-fixture://other"), 1u) << run.log();
  const Json& second = probes["orbin://localhost"];
  EXPECT_EQ(second["plugin"]["err"], "Command plugin:app|name not allowed by ACL");
  EXPECT_EQ(second["program"]["err"], "Command no_such_command not found");
  const Json& foreign = probes["orbin-fixture://other"];
  EXPECT_EQ(foreign["handlerVisible"], false);
  EXPECT_EQ(foreign["plugin"], Json::parse(R"({"timeout":true})"));
  EXPECT_EQ(foreign["program"], Json::parse(R"({"timeout":true})"));
}

}  // namespace
}  // namespace orbin

namespace orbin {
namespace {

// The product's start page in the window, kept as a picture for people to look at.
TEST(ShellWindow, StartPageLoadsIntoTheShownWindow) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  testing::TempDir data;
  ShellRun run(display, data, build_paths::fixture_shell, {"index.html"});
  auto mark = [](const char* what) {
    return [what](const std::string& line) { return line.rfind(std::string("orbin-timing ") + what + " ", 0) == 0; };
  };
  EXPECT_TRUE(run.wait_line(mark("window-shown"), kReportWait)) << run.log();
  ASSERT_TRUE(run.wait_line(mark("page-loaded"), kReportWait)) << run.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the page's own start-up calls
  save_screenshot(display, "shell-window.png");
}

// The program users start, as they start it: its window comes up at the configured size over
// the embedded front end, its store is made in the data folder, and its window goes when it is
// stopped.
TEST(ShellWindow, TheEditorItselfStartsAndStops) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  testing::TempDir data;
  auto run =
      std::make_unique<ShellRun>(display, data, build_paths::editor, std::vector<std::string>{},
                                 std::vector<std::pair<std::string, std::string>>{{"ORBIN_STARTUP_TIMING", "1"}});
  auto mark = [](const char* what) {
    return [what](const std::string& line) { return line.rfind(std::string("orbin-timing ") + what + " ", 0) == 0; };
  };
  ASSERT_TRUE(run->wait_line(mark("page-loaded"), kReportWait)) << run->log();
  std::string id = testing::window_named(display, "Orbin", std::chrono::seconds(30));
  ASSERT_FALSE(id.empty()) << run->log();
  auto size = testing::settle(
      [&] {
        auto g = testing::geometry_of(display, id);
        return std::make_pair(g.width, g.height);
      },
      std::make_pair(1280, 800));
  EXPECT_EQ(size, std::make_pair(1280, 800));
  EXPECT_TRUE(fs::exists(data.path() / "com.tarvo.orbin" / "orbin_storage.db")) << run->log();
  run.reset();
  EXPECT_TRUE(testing::window_named(display, "Orbin", std::chrono::milliseconds(200)).empty());
}

TEST(ShellWindow, PageStorageOutlastsTheProcess) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  testing::TempDir data;
  for (const char* expected : {"", "1", "2"}) {
    ShellRun run(display, data, build_paths::fixture_shell, {});
    auto reports = run.wait_for("main", 1, kReportWait);
    ASSERT_EQ(reports.size(), 1u) << run.log();
    const Json& stored = reports[0]["storedRuns"];
    if (*expected) {
      EXPECT_EQ(stored, expected);
    } else {
      EXPECT_TRUE(stored.is_null()) << stored;
    }
  }
}

}  // namespace
}  // namespace orbin

namespace orbin {
namespace {

// Drives the real dialogs with synthetic keys: Return picks, Escape cancels.
TEST(ShellWindow, DialogsAnswerWhatTheUserChose) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  testing::TempDir data;
  fs::create_directories(data.path() / "picked");
  std::string picked = (data.path() / "picked").string();
  ShellRun run(display, data, build_paths::fixture_shell, {"fixture/dialog.html?pick=" + picked});
  auto act = [&](std::size_t step, const std::string& title, const std::string& keys) {
    ASSERT_EQ(run.wait_for("dialog-opening", step, kReportWait).size(), step) << run.log();
    // The dialog before this one may still be tearing down while we look, which makes a single
    // search fail on a vanished window: look again until the new dialog is mapped and focused.
    bool done = false;
    for (int attempt = 0; attempt < 5 && !done; ++attempt) {
      std::string id = testing::window_named(display, title, std::chrono::seconds(30));
      if (id.empty()) continue;
      std::string command = "DISPLAY=" + display.name() + " timeout 30 sh -c 'xdotool windowfocus --sync " + id +
                            " 2>/dev/null && sleep 0.3 && " + keys + "'";
      done = std::system(command.c_str()) == 0;
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ASSERT_TRUE(done) << "could not answer the dialog " << title << "\n" << run.log();
  };
  // The folder dialog opens in the folder it is given; Return picks it.
  act(1, "Fixture Pick", "xdotool key Return");
  act(2, "Fixture Cancel", "xdotool key Escape");
  act(3, "Fixture Confirm", "xdotool key Return");
  std::map<std::string, Json> answers;
  for (const auto& r : run.wait_for("dialog", 3, kReportWait)) answers[r["title"]] = r["answer"];
  ASSERT_EQ(answers.size(), 3u) << run.log();
  EXPECT_EQ(answers["Fixture Pick"], Json({{"ok", picked}}));
  EXPECT_EQ(answers["Fixture Cancel"], Json({{"ok", nullptr}}));  // cancel answers null
  EXPECT_EQ(answers["Fixture Confirm"], Json({{"ok", true}}));
}

}  // namespace
}  // namespace orbin

namespace orbin {
namespace {

// The bytes the fixture page writes: its xorshift sequence, replayed.
std::string page_bytes(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 0x9e3779b9u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

// A file save from the page: a byte array of several megabytes crosses the real bridge as
// JSON numbers and lands in the file byte for byte.
TEST(ShellWindow, ALargeByteArrayFromThePageIsWrittenIntact) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  testing::TempDir data;
  const std::size_t size = 6 * 1024 * 1024 + 7;
  fs::path target = data.path() / "saved.bin";
  ShellRun run(display, data, build_paths::fixture_shell,
               {fmt::format("fixture/bytes.html?path={}&bytes={}", target.string(), size)});
  auto reports = run.wait_for("bytes", 1, kReportWait);
  ASSERT_EQ(reports.size(), 1u) << run.log();
  EXPECT_EQ(reports[0]["writes"][0]["answer"], Json::parse(R"({"ok":null})"));
  ASSERT_EQ(fs::file_size(target), size);
  EXPECT_EQ(file_sha256(target), sha256_hex(page_bytes(size)));
}

}  // namespace
}  // namespace orbin

namespace orbin {
namespace {

// An answer longer than a part of the bridge reaches the page whole: a text of two-byte
// characters, so that parts end inside one, read back byte for byte; its parts are gone once
// taken.
TEST(ShellWindow, ALongAnswerReachesThePageWhole) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  testing::TempDir data;
  std::string text;
  for (int i = 0; text.size() < 9 * 1024 * 1024; ++i) text += fmt::format("line {} é ü ✓\n", i);
  data.write("long.txt", text);
  ShellRun run(display, data, build_paths::fixture_shell, {"fixture/answer.html?path=" + data.at("long.txt")});
  auto reports = run.wait_for("answer", 1, kReportWait);
  ASSERT_EQ(reports.size(), 1u) << run.log();
  const Json& r = reports[0];
  EXPECT_FALSE(r.contains("error")) << r;
  EXPECT_EQ(r["sha256"], sha256_hex(text));
  EXPECT_EQ(r["places"], 1);
  EXPECT_EQ(r["again"], "refused");
}

// The extension platform from the page, with a language extension (the toy language of the
// test components) and one whose activation fails installed in the run's home: the bootstrap,
// the WebSocket connection to the real extension host, the ready event, the status bar naming
// both, the workspace folder reaching the extension (its hover reads a file of the folder), and
// the editor's completion, hovers, outline, formatting and go to definition.
TEST(ShellWindow, ThePageUsesTheExtensionsLanguageFeatures) {
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "no Node.js on this machine";
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  testing::TempDir data;
  const std::string user = "home/.orbin/extensions";  // under the run's own home
  const fs::path components(build_paths::wasm_fixtures);
  data.write(user + "/node-ext/package.json", R"({"publisher":"p","name":"node-ext","version":"1.0.0","main":"m.js"})");
  data.write(user + "/node-ext/m.js", "");
  data.write(user + "/toy/orbin.toml",
             "[extension]\nid = \"t.toy\"\nname = \"Toy Language\"\nversion = \"1.0.0\"\nwasm = \"toylang.wasm\"\n");
  fs::copy_file(components / "toylang.wasm", data.path() / user / "toy/toylang.wasm");
  data.write(user + "/broken/orbin.toml",
             "[extension]\nid = \"t.broken\"\nname = \"Broken\"\nversion = \"1.0.0\"\nwasm = \"broken.wasm\"\n");
  fs::copy_file(components / "activate-error.wasm", data.path() / user / "broken/broken.wasm");
  // Extensions whose component file is missing, which discovery passes over: the page names
  // those whose orbin.toml the editor's manifest reader takes, by the `extension` table's keys,
  // and no others; each by its id and name, with the component file it says is missing.
  const std::string absolute = data.at("elsewhere/gone.wasm");
  struct MissingComponent {
    std::string folder, manifest, id, name, component;  // id empty: not named
  };
  const MissingComponent missing[] = {
      {"missing", "[extension]\nid = \"t.missing\"\nname = \"Missing\"\nversion = \"1.0.0\"\nwasm = \"gone.wasm\"\n",
       "t.missing", "Missing", data.at(user + "/missing/gone.wasm")},
      {"literal", "[extension]\nid = 't.literal'\nname = 'Literal'\nversion = '1.0.0'\nwasm = 'gone.wasm'\n",
       "t.literal", "Literal", data.at(user + "/literal/gone.wasm")},
      {"quoted", R"toml([extension]
"id" = """t.quoted"""
'name' = "Quoted"
version = "1.0.0"
"wasm" = '''gone.wasm'''
)toml",
       "t.quoted", "Quoted", data.at(user + "/quoted/gone.wasm")},
      // The keys of another table come first and are not the extension's.
      {"inside", R"toml([package]
id = "t.outside"
wasm = "elsewhere.wasm"

[extension]
id = "t.inside"
name = "Inside"
version = "1.0.0"
wasm = "gone.wasm"
)toml",
       "t.inside", "Inside", data.at(user + "/inside/gone.wasm")},
      {"absolute",
       "[extension]\nid = \"t.absolute\"\nname = \"Absolute\"\nversion = \"1.0.0\"\nwasm = \"" + absolute + "\"\n",
       "t.absolute", "Absolute", absolute},
      // One id twice: the higher version is the one named.
      {"older", "[extension]\nid = \"t.twice\"\nname = \"Twice\"\nversion = \"1.9.0\"\nwasm = \"old.wasm\"\n", "", "",
       ""},
      {"newer", "[extension]\nid = \"t.twice\"\nname = \"Twice\"\nversion = \"1.10.0\"\nwasm = \"new.wasm\"\n",
       "t.twice", "Twice", data.at(user + "/newer/new.wasm")},
      // An id the environment disables, and the one disabled by default, which a list in the
      // environment replaces.
      {"disabled", "[extension]\nid = \"t.disabled\"\nname = \"D\"\nversion = \"1.0.0\"\nwasm = \"gone.wasm\"\n", "",
       "", ""},
      {"pylance",
       "[extension]\nid = \"ms-python.vscode-pylance\"\nname = \"Pylance\"\nversion = \"1.0.0\"\nwasm = "
       "\"gone.wasm\"\n",
       "ms-python.vscode-pylance", "Pylance", data.at(user + "/pylance/gone.wasm")},
      // Files the manifest reader rejects.
      {"untabled", "id = \"t.untabled\"\nname = \"Untabled\"\nversion = \"1.0.0\"\nwasm = \"gone.wasm\"\n", "", "", ""},
      {"unterminated", "[extension]\nid = \"t.unterminated\"\nname = \"U\"\nversion = \"1.0.0\"\nwasm = \"gone.wasm\n",
       "", "", ""},
      {"given-twice",
       "[extension]\nid = \"t.given-twice\"\nname = \"G\"\nversion = \"1.0.0\"\nwasm = \"gone.wasm\"\nwasm = "
       "\"gone.wasm\"\n",
       "", "", ""},
      {"numeric-version", "[extension]\nid = \"t.numeric\"\nname = \"N\"\nversion = 1\nwasm = \"gone.wasm\"\n", "", "",
       ""},
  };
  for (const MissingComponent& m : missing) data.write(user + "/" + m.folder + "/orbin.toml", m.manifest);

  const std::string main_toy =
      "struct Point {\n"
      "fn norm() {\n"
      "    }\n"
      "}\n"
      "\n"
      "fn main() {\n"
      "  helper()   \n"
      "      norm()\n"
      "}";
  const std::string folder = data.at("work");
  data.write("work/main.toy", main_toy);
  data.write("work/lib.toy", "fn helper() {\n  twice()\n}\n\nfn twice() {\n}\n");
  data.write("work/other.toy", "// another twice\nfn twice() {\n}\n");
  data.write("work/notes/norm.txt", "Returns the length.");
  data.write("work/notes/helper.txt", "Helps.");

  ShellRun run(display, data, build_paths::fixture_shell, {"fixture/platform.html?folder=file://" + folder},
               {{"ORBIN_DISABLE_EXTENSION_IDS", " t.disabled ,, other.id"}});
  auto reports = run.wait_for("platform", 1, kReportWait);
  ASSERT_EQ(reports.size(), 1u) << run.log();
  const Json& r = reports[0];
  SCOPED_TRACE(r.dump());
  std::string endpoint = r["bootstrap"]["ok"].value("endpoint", "");
  EXPECT_TRUE(endpoint.starts_with("ws://127.0.0.1:") && endpoint.ends_with("/"));
  EXPECT_EQ(r["bootstrap"]["ok"]["extensions"], Json::parse(R"(["p.node-ext:node","t.broken:wasm","t.toy:wasm"])"));
  EXPECT_EQ(r["hello"]["ok"]["type"], "hello");
  EXPECT_EQ(r["ready"], true);

  // The status bar names the extension that loaded and those that failed, in the order of their
  // ids, with their reasons: one whose activation failed, those whose component file is missing.
  using ById = std::map<std::string, std::string>;
  ById labels = {{"t.broken", "Broken (failed)"}, {"t.toy", "Toy Language"}};
  ById titles = {{"t.broken", "t.broken failed to load: extension t.broken returned error: boom"}};
  for (const MissingComponent& m : missing) {
    if (m.id.empty()) continue;
    labels[m.id] = m.name + " (failed)";
    titles[m.id] = m.id + " failed to load: its component file " + m.component + " is missing";
  }
  std::string named;
  for (const auto& [id, label] : labels) named += (named.empty() ? "" : ", ") + label;
  EXPECT_EQ(r["status"], "Extensions: 1 node · wasm: " + named + " · host connected");
  EXPECT_EQ(r["failedTitles"].get<ById>(), titles);

  // The outline nests the method in its struct; a click on it puts the caret on its name.
  EXPECT_EQ(r["outline"], Json::parse(R"([{"name":"Point","kind":"struct","children":[{"name":"norm","kind":"method"}]},
                                          {"name":"main","kind":"function"}])"));
  EXPECT_EQ(r["outlineCaret"], Json::parse(R"({"line":1,"character":3})"));

  // The hovers read the notes of the workspace folder through the extension's file access.
  EXPECT_EQ(r["caretHover"], Json::parse(R"(["norm","Returns the length."])"));
  EXPECT_EQ(r["mouseHover"], Json::parse(R"(["helper","Helps."])"));

  // Typing "no" offers the document's method with its detail and documentation; Enter inserts
  // its insert text in place of the typed word. Ctrl+Space on an empty line offers everything.
  EXPECT_EQ(r["completion"], Json::parse(R"j([{"label":"norm","detail":"fn norm()"}])j"));
  EXPECT_EQ(r["completionInfo"], "Declared on line 2.");
  EXPECT_EQ(r["completedLine"], "    norm()");
  EXPECT_EQ(r["explicitCompletion"], Json::parse(R"(["Point","fn","main","norm","struct"])"));

  // Formatting: every line indented by its depth, trailing blanks gone, one undo takes it back.
  EXPECT_EQ(r["formatted"],
            "struct Point {\n"
            "    fn norm() {\n"
            "    }\n"
            "}\n"
            "\n"
            "fn main() {\n"
            "    helper()\n"
            "    norm()\n"
            "    norm()\n"
            "\n"
            "}");
  EXPECT_EQ(r["undoneOnce"], true);
  EXPECT_EQ(r["paletteFormatted"], true);
  EXPECT_EQ(r["outlineAfterEdit"], Json::parse(R"(["Point","main","added"])"));

  // F12 opens the other file at the declaration (the edited file is left once the user agrees);
  // Ctrl+click on a name declared twice offers both.
  EXPECT_EQ(r["leavePrompt"], "main.toy has unsaved changes. Save them before opening another file?");
  EXPECT_EQ(r["definition"], Json({{"path", folder + "/lib.toy"}, {"caret", {{"line", 0}, {"character", 3}}}}));
  EXPECT_EQ(r["choices"], Json::parse(R"(["lib.toy:5","other.toy:2"])"));
  EXPECT_EQ(r["chosen"], Json({{"path", folder + "/other.toy"}, {"caret", {{"line", 1}, {"character", 3}}}}));

  // The page listened for the ready event before it asked for the bootstrap, and mirrored the
  // folder and then the file before it asked any extension.
  std::vector<Json> calls(r["calls"].begin(), r["calls"].end());
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0], Json::parse(R"({"cmd":"plugin:event|listen","event":"orbin-wasm-extensions-ready"})"));
  EXPECT_EQ(calls[1], Json::parse(R"({"cmd":"extension_platform_bootstrap","args":{}})"));
  EXPECT_EQ(calls[2], Json({{"cmd", "wasm_sync_workspace_folders"}, {"args", {{"folders", {folder}}}}}));
  EXPECT_EQ(calls[3],
            Json({{"cmd", "wasm_sync_document"},
                  {"args", {{"uri", "file://" + folder + "/main.toy"}, {"languageId", "toy"}, {"text", main_toy}}}}));
  for (const char* cmd : {"wasm_provide_document_symbols_all", "wasm_provide_hover_all", "wasm_provide_completion_all",
                          "wasm_provide_formatting_all", "wasm_provide_definition_all", "wasm_close_document"}) {
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const Json& c) { return c["cmd"] == cmd; })) << cmd;
  }
  save_screenshot(display, "extensions-window.png");
}

}  // namespace
}  // namespace orbin
