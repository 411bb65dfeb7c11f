/*
 * Checks how the supervisor starts one extension host process, learns its port from the first line
 * the process prints, reports its state and stops it. The FakeNode tests put a shell script in
 * place of Node.js. The script records its pid, arguments and environment, so a test can compare
 * what the supervisor reports with what the child saw. The port parser and the search for a
 * Node.js runtime are also tested alone, and the last test runs the real Node.js and talks to it
 * over a WebSocket. Process state is read from /proc, which ties these tests to Linux.
 */
#include "extensions/supervisor.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "extensions/fixture.hpp"
#include "extensions/node_runtime.hpp"
#include "support/build_paths.hpp"
#include "support/websocket_client.hpp"

namespace orbin::extensions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ExtensionFixture;
using testing::handshake;
using testing::Socket;

// A file that cannot be opened reads as an empty string, which process_ended and
// pid_with_environment rely on. Reading to the end of the stream also suits /proc, where files
// report a size of zero.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so a true
// answer means the process has ended and has been reaped too.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Ended: gone, or a zombie that its parent has not reaped yet.
bool process_ended(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold spaces or ')', so the state is
  // looked for after the last one. In "812 (cat) Z 1" the text after it is " Z".
  std::size_t paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && stat.compare(paren + 1, 2, " Z") == 0);
}

TEST(PortMessage, StrictReading) {
  // Unknown members are skipped, even when repeated or when they hold a "port" of their own. A
  // one-element array is read by position. Both ends of the 16-bit range, 0 and 65535, are
  // accepted.
  const std::pair<const char*, int> good[] = {
      {R"({"port":5000})", 5000},          {R"({"port":5000,"x":[1]})", 5000},
      {" \t{\"port\":5000}  \n", 5000},    {"[5000]", 5000},
      {R"({"x":{"port":1},"port":0})", 0}, {R"({"port":65535})", 65535},
      {R"({"x":1,"x":2,"port":7})", 7},
  };
  for (const auto& [line, port] : good) {
    auto r = parse_port_message(line);
    ASSERT_TRUE(r) << line << ": " << r.error();
    EXPECT_EQ(*r, port) << line;
  }
  // A whole number out of range is an invalid value, while any other kind is an invalid type. 5e3
  // counts as floating point although it is whole, and -0 is refused although 0 is a good port.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"port":5000,"port":5001})", "duplicate field `port`"},
      {R"({"port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({})", "missing field `port`"},
      {R"({"port":5000.0})", "invalid type: floating point `5000.0`, expected u16"},
      {R"({"port":5e3})", "invalid type: floating point `5000.0`, expected u16"},
      {R"({"port":-0})", "invalid type: integer `0`, expected u16"},
      {R"({"port":"5000"})", "invalid type: string \"5000\", expected u16"},
      {R"({"port":null})", "invalid type: null, expected u16"},
      {"[]", "invalid length 0, expected struct PortMessage with 1 elements"},
      {"[5000,1]", "invalid length 2, expected fewer elements in array"},
      {"5000", "invalid type: integer `5000`, expected struct PortMessage"},
  };
  for (const auto& [line, error] : bad) {
    auto r = parse_port_message(line);
    ASSERT_FALSE(r) << line;
    EXPECT_EQ(r.error(), error) << line;
  }
  // Text that is not JSON gets the parser's own message, so only its common part is checked.
  for (const char* line : {R"({"port":5000} x)", "", "{"}) {
    auto r = parse_port_message(line);
    ASSERT_FALSE(r) << line;
    EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
  }
}

// A fake Node.js: answers --version, records how it was started, then prints `first_line`
// (a shell word) and acts as `then` says.
class FakeNode : public ::testing::Test {
 protected:
  FakeNode() {
    // The supervisor refuses to start without a host script on disk, even though the fake never
    // runs it.
    f.tmp.write("install/extension-host/server.cjs", "// not run by the fake");
    f.install(run);
    run.app().state().manage(managed);
  }

  // `exec cat` keeps standard output open and ends when its input does.
  void fake(const std::string& print, const std::string& then = "exec cat") {
    // The script redirects its records into this folder, and those redirections would fail if it
    // did not exist.
    std::string dir = f.tmp.at("record");
    fs::create_directories(dir);
    // The version probe exits before anything is recorded, so only real starts leave a trace. All
    // records are written before `print` runs, which means they are complete once start() has
    // returned a port. "starts" is appended to and counts the launches, while the other files
    // describe the latest one. `$$` stays right after `exec cat`, since exec keeps the pid. The
    // init file is copied because the supervisor removes the original.
    std::string node = f.script("bin/fake-node",
                                "if [ \"$1\" = --version ]; then echo ' v99.0.0-fake '; exit 0; fi\n"
                                "echo $$ > " +
                                    dir +
                                    "/pid\n"
                                    "echo start >> " +
                                    dir +
                                    "/starts\n"
                                    "printf '%s\\n' \"$@\" > " +
                                    dir +
                                    "/args\n"
                                    "env > " +
                                    dir +
                                    "/env\n"
                                    "if [ -n \"$ORBIN_INIT_DATA_FILE\" ]; then cp \"$ORBIN_INIT_DATA_FILE\" " +
                                    dir + "/init-file; stat -c %a \"$ORBIN_INIT_DATA_FILE\" > " + dir +
                                    "/init-mode; fi\n" + print + "\n" + then + "\n");
    f.settings.environment.set("ORBIN_NODE_BINARY", node);
    // install() hands over a copy of the settings, so a change reaches the commands only after
    // another call.
    f.install(run);
  }
  pid_t recorded_pid() { return static_cast<pid_t>(std::stol(slurp(f.tmp.at("record/pid")))); }
  std::string recorded_env(const std::string& name) {
    // Matching the name together with "=" keeps ORBIN_INIT_DATA from finding ORBIN_INIT_DATA_FILE.
    // The marker returned for a missing variable differs from an empty value.
    std::istringstream in(slurp(f.tmp.at("record/env")));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
    return "<unset>";
  }

  // Declared first and so destroyed last: the temporary folder outlives the harness and the
  // supervisor.
  ExtensionFixture f;
  testing::CommandHarness run;
  // Shared with the harness state, so commands sent through `run` and direct calls on `supervisor`
  // act on the same host.
  std::shared_ptr<ExtensionPlatformSupervisor> managed = std::make_shared<ExtensionPlatformSupervisor>();
  ExtensionPlatformSupervisor& supervisor = *managed;
};

TEST_F(FakeNode, FirstLineTable) {
  // An empty error means the start succeeds. "true" prints nothing while cat keeps the pipe open,
  // so the wait times out. "exit 0" closes the pipe instead, and the empty line then fails as JSON
  // without any waiting.
  const std::pair<std::string, std::string> cases[] = {
      {R"(printf '{"port":5000,"x":1}\n')", ""},
      {R"(printf '  {"port":5001}  \n')", ""},
      {R"(printf '[5002]\nmore lines\n')", ""},
      {R"(printf '{"port":5000,"port":5001}\n')", "bad port message: duplicate field `port`"},
      {R"(printf '{"port":"5000"}\n')", "bad port message: invalid type: string \"5000\", expected u16"},
      {R"(printf '{"port":5000} trailing\n')", "bad port message: [json.exception.parse_error.101]"},
      {R"(printf '{"port":70000}\n')", "bad port message: invalid value: integer `70000`, expected u16"},
      {R"(printf '{"port":\377}\n')", "failed to read extension host port: stream did not contain valid UTF-8"},
      {"true", "failed to read extension host port: timed out after 300 ms"},
      {"exit 0", "bad port message: [json.exception.parse_error.101]"},
  };
  for (const auto& [print, error] : cases) {
    // Only the silent host waits out the limit; the others get room to start on a loaded machine.
    f.settings.port_wait = print == "true" ? 300ms : 10s;
    // port_wait has to be set before this call, because fake() installs the settings.
    fake(print, print == "exit 0" ? "" : "exec cat");
    auto port = supervisor.start(run.app());
    if (error.empty()) {
      ASSERT_TRUE(port) << print << ": " << port.error();
      EXPECT_TRUE(supervisor.snapshot().running);
      supervisor.stop();
    } else {
      ASSERT_FALSE(port) << print;
      EXPECT_TRUE(port.error().starts_with(error)) << print << ": " << port.error();
      EXPECT_FALSE(supervisor.snapshot().running);
    }
    // After a refused first line the test does not call stop(), so start() must have ended and
    // reaped the child before returning.
    EXPECT_TRUE(process_gone(recorded_pid())) << print << ": the child is ended and reaped either way";
  }
}

TEST_F(FakeNode, StartsWithItsArgumentsAndEnvironment) {
  fake(R"(printf '{"port":4321}\n')");
  auto port = supervisor.start(run.app());
  ASSERT_TRUE(port) << port.error();
  EXPECT_EQ(*port, 4321);
  // The heap limit is an option for Node.js itself and has to stand before the script path.
  // Anything after the path would go to the script.
  EXPECT_EQ(slurp(f.tmp.at("record/args")),
            "--max-old-space-size=3072\n" + f.tmp.at("install/extension-host/server.cjs") + "\n");
  ExtensionHostSnapshot s = supervisor.snapshot();
  EXPECT_EQ(recorded_env("ORBIN_SESSION_ID"), s.session_id.value());
  EXPECT_EQ(recorded_env("NODE_ENV"), "production");
  EXPECT_EQ(recorded_env("HOME"), f.home) << "the settings' environment is the base";
  EXPECT_EQ(recorded_env("ORBIN_EXTENSIONS_DIR"), f.user_root());
  EXPECT_EQ(recorded_env("ORBIN_GLOBAL_STORAGE_DIR"), f.home + "/.orbin/data/User/globalStorage");
  // No install/extensions folder exists here, so the built-in folder is the development one, with
  // its ".." left in place.
  EXPECT_EQ(recorded_env("ORBIN_BUILTIN_EXTENSIONS_DIR"), f.dev_resources + "/../extensions");
  Json roots = Json::parse(recorded_env("ORBIN_EXTENSION_SEARCH_PATHS"));
  EXPECT_EQ(roots.size(), 7u) << "the built-in folder and the development one are the same";
  Json init = Json::parse(recorded_env("ORBIN_INIT_DATA"));
  EXPECT_EQ(init["version"], "1.93.0");
  // A document this small travels in the variable itself, and no file is announced.
  EXPECT_EQ(recorded_env("ORBIN_INIT_DATA_FILE"), "<unset>");

  // A second start while it runs answers the same port and starts nothing.
  EXPECT_EQ(supervisor.start(run.app()).value(), 4321);
  EXPECT_EQ(slurp(f.tmp.at("record/starts")), "start\n");
  // The counter includes the first start and is not raised by a call that finds the host running.
  EXPECT_EQ(supervisor.snapshot().restart_count, 1u);
  pid_t pid = recorded_pid();
  supervisor.stop();
  EXPECT_TRUE(process_gone(pid));
  supervisor.stop();  // without a host: nothing to do
}

// The supervisor does not notice by itself that a host has exited. The next start finds the dead
// process, counts a crash even for exit status 0, and launches a new host with a new session id.
TEST_F(FakeNode, HostsThatExitAreCountedByTheNextStart) {
  fake(R"(printf '{"port":1111}\n')", "exit 0");
  ASSERT_TRUE(supervisor.start(run.app()));
  std::string first_session = supervisor.snapshot().session_id.value();
  // Waits at most 250 times 20 ms, or five seconds. process_gone would not do here, since the
  // child stays a zombie until the supervisor reaps it.
  for (int i = 0; i < 250 && !process_ended(recorded_pid()); ++i) std::this_thread::sleep_for(20ms);
  // Dead but not yet noticed: still reported as running.
  Json status = run.ok("extension_platform_status", Json::object());
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["port"], 1111);
  EXPECT_EQ(status["totalCrashes"], 0);
  ASSERT_TRUE(supervisor.start(run.app()));
  ExtensionHostSnapshot again = supervisor.snapshot();
  EXPECT_EQ(again.total_crashes, 1u);
  EXPECT_NE(again.session_id.value(), first_session);
  supervisor.stop();
}

TEST_F(FakeNode, StatusRestartAndStopCommands) {
  fake(R"(printf '{"port":2222}\n')");
  // Before the first start the counters are zero, and the port, session and uptime are null.
  EXPECT_EQ(run.ok("extension_platform_status", Json::object()).dump(),
            R"({"extensionCount":0,"port":null,"restartCount":0,"running":false,"sessionId":null,)"
            R"("totalCrashes":0,"uptimeSecs":null})");
  // This package has no entry to run, yet it is counted in extensionCount below.
  f.package(std::string("home/.orbin/extensions"), "x", R"({"publisher":"p","name":"x"})");
  // Restart also works when no host is running, and it answers with the new status.
  Json status = run.ok("extension_platform_restart", Json::object());
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["port"], 2222);
  EXPECT_EQ(status["restartCount"], 1);
  EXPECT_EQ(status["uptimeSecs"], 0);
  EXPECT_EQ(status["extensionCount"], 1);
  // A session id has the length of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(status["sessionId"].get<std::string>().size(), 36u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : status.items()) keys.push_back(k);
  // Json keeps members in the order they were added, so sorted keys are a property of the answer
  // and not of the type.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  pid_t pid = recorded_pid();
  EXPECT_EQ(run.ok("extension_platform_stop", Json::object()), Json());
  EXPECT_TRUE(process_gone(pid));
  // Stopping twice is no error, and both calls answer null.
  EXPECT_EQ(run.ok("extension_platform_stop", Json::object()), Json());
  EXPECT_EQ(run.ok("extension_platform_status", Json::object())["running"], false);
}

TEST_F(FakeNode, LargeInitDataTravelsInAPrivateFile) {
  fake(R"(printf '{"port":3333}\n')");
  // Five manifests of 40000 bytes each bring the document above 200000 bytes. Linux usually limits
  // a single environment string to 131072 bytes, so such a document could not be passed in the
  // variable.
  std::string big(40000, 'x');
  for (int i = 0; i < 5; ++i) {
    std::string name = "big" + std::to_string(i);
    // Each package needs an existing entry, or it would not appear in the document and add to its
    // size.
    f.tmp.write(std::string("home/.orbin/extensions") + "/" + name + "/main.js", "");
    f.package(std::string("home/.orbin/extensions"), name,
              Json{{"name", name}, {"main", "main.js"}, {"blob", big}}.dump());
  }
  ASSERT_TRUE(supervisor.start(run.app()));
  // The variable is still set, but only tells the host to read the file instead.
  EXPECT_EQ(recorded_env("ORBIN_INIT_DATA"), R"({"initDataFile":true})");
  // Only the owner may read or write the file. The script noted the mode while the file still
  // existed.
  EXPECT_EQ(slurp(f.tmp.at("record/init-mode")), "600\n");
  Json init = Json::parse(slurp(f.tmp.at("record/init-file")));
  EXPECT_EQ(init["extensions"].size(), 5u);
  EXPECT_FALSE(fs::exists(recorded_env("ORBIN_INIT_DATA_FILE"))) << "removed once the host has reported";
  supervisor.stop();
}

// Candidates are tried in a fixed order: ORBIN_NODE_BINARY, then node/bin/node in the resource
// folder, then `node` on the PATH. The test takes them away one by one to reach the next.
TEST(NodeRuntime, Resolution) {
  ExtensionFixture f;
  // The spaces and the tab around the version must be trimmed, and the exit status 3 must not
  // matter.
  std::string fake = f.script("bin/node-v", "echo '  v1.2.3\t'\nexit 3\n");
  f.settings.environment.set("ORBIN_NODE_BINARY", fake);
  auto r = resolve_node_runtime(f.settings);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->path, fake);
  EXPECT_EQ(r->version, "v1.2.3") << "a failing exit status is still a runtime";
  EXPECT_EQ(r->source, "bundled");
  EXPECT_TRUE(r->bundled);

  std::string resource_node = f.script("install/node/bin/node", "echo v5\n");
  f.settings.environment.set("ORBIN_NODE_BINARY", f.tmp.at("missing-node"));
  EXPECT_EQ(resolve_node_runtime(f.settings)->path, resource_node) << "a missing file is passed over";

  // With this file gone, the variable naming a missing file and an empty PATH folder, no candidate
  // is left.
  fs::remove(resource_node);
  f.settings.environment.set("PATH", f.tmp.mkdir("empty-path"));
  EXPECT_EQ(resolve_node_runtime(f.settings).error(), kNodeNotFound);
  f.script("path-bin/node", "echo v7\n");
  f.settings.environment.set("PATH", f.tmp.at("path-bin"));
  auto system = resolve_node_runtime(f.settings);
  ASSERT_TRUE(system) << system.error();
  // A runtime found on the PATH keeps its bare name and is not resolved to a full path.
  EXPECT_EQ(system->path, "node");
  EXPECT_EQ(system->source, "system");
  EXPECT_EQ(system->version, "v7");
  // A candidate that cannot be executed at all is no runtime.
  f.tmp.write("path-bin2/node", "not executable");
  f.settings.environment.set("PATH", f.tmp.at("path-bin2"));
  EXPECT_FALSE(resolve_node_runtime(f.settings));
}

TEST(NodeRuntime, NotFoundAnswersTheFixedText) {
  ExtensionFixture f;
  // The variable is unset and the resource folder holds no runtime, so the PATH alone decides in
  // this test.
  f.settings.environment.set("PATH", f.tmp.mkdir("empty"));
  testing::CommandHarness run;
  f.install(run);
  run.app().state().manage(std::make_shared<ExtensionPlatformSupervisor>());
  EXPECT_EQ(run.err("extension_platform_restart", Json::object()), std::string(kNodeNotFound));
  // The PATH folder now holds a runtime, and the same command gets one step further, to the
  // missing host script.
  f.script("empty/node", "echo v1\n");
  EXPECT_EQ(run.err("extension_platform_restart", Json::object()),
            "extension host script not found at " + f.dev_resources + "/extension-host/server.cjs")
      << "the runtime is checked before the script";
}

// ---- the real Node.js with our host script ---------------------------------------------------

// The pid of the process whose environment holds `entry`.
std::optional<pid_t> pid_with_environment(const std::string& entry) {
  for (const auto& dir : fs::directory_iterator("/proc")) {
    std::string name = dir.path().filename();
    // Only the all-digit names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that has just ended, or whose environment may not be read, gives an empty string
    // and is passed over.
    std::string env = slurp(dir.path() / "environ");
    std::size_t at = env.find(entry);
    // Entries in environ are separated by NUL bytes. The match must begin an entry, so the same
    // text inside the value of another variable does not count.
    if (at != std::string::npos && (at == 0 || env[at - 1] == '\0')) return std::stoi(name);
  }
  return std::nullopt;
}

TEST(RealExtensionHost, WebSocketHandshakePeerCheckAndStop) {
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "no Node.js on this machine";
  ExtensionFixture f;
  // Points the fallback at the source tree, whose real host script is found because the fixture's
  // resource folder has none.
  f.settings.dev_fallback_dir = fs::path(build_paths::source_dir) / "resources";
  f.settings.port_wait = 20s;
  testing::CommandHarness run;
  f.install(run);
  ExtensionPlatformSupervisor supervisor;
  auto port = supervisor.start(run.app());
  ASSERT_TRUE(port) << port.error();
  std::string session = supervisor.snapshot().session_id.value();

  {
    Socket s(*port);
    ASSERT_TRUE(s.connected());
    s.send(handshake(*port, "127.0.0.1", "Origin: orbin://localhost\r\n"));
    std::string head = s.http_head();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    // The accept value is computed from the key in the request, so it is tied to the key that
    // handshake() sends.
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;
    // The host speaks first: hello arrives before any request and carries the session id that the
    // supervisor reports.
    Json hello = Json::parse(s.frame());
    EXPECT_EQ(hello["type"], "hello");
    EXPECT_EQ(hello["sessionId"], session);
    EXPECT_EQ(hello["extensions"], Json::array());
    s.send_text(R"({"id":1,"method":"ping"})");
    EXPECT_EQ(Json::parse(s.frame()), Json::parse(R"({"id":1,"result":"pong"})"));
    s.send_text(R"({"id":2,"method":"nope"})");
    // -32601 is the JSON-RPC code for an unknown method. The connection answers with an error
    // instead of closing.
    EXPECT_EQ(Json::parse(s.frame())["error"]["code"], -32601);
  }
  {
    Socket s(*port);
    s.send(handshake(*port, "localhost", ""));
    EXPECT_TRUE(s.http_head().starts_with("HTTP/1.1 101")) << "no Origin at all is accepted";
  }
  // Host and Origin are checked separately, and one good value does not excuse the other. The last
  // case begins with the accepted origin, so a comparison by prefix would let it through. Refusal
  // comes as plain HTTP, before any upgrade.
  for (const auto& [host, origin] :
       {std::pair<std::string, std::string>{"127.0.0.1", "Origin: https://evil.example\r\n"},
        {"evil.example", "Origin: orbin://localhost\r\n"},
        {"127.0.0.1", "Origin: orbin://localhost.evil\r\n"}}) {
    Socket s(*port);
    s.send(handshake(*port, host, origin));
    EXPECT_TRUE(s.http_head().starts_with("HTTP/1.1 403")) << host << " " << origin;
  }

  // The host is found through the session id in its environment. This has to happen before stop(),
  // after which there is no process left to search.
  auto pid = pid_with_environment("ORBIN_SESSION_ID=" + session);
  ASSERT_TRUE(pid);
  supervisor.stop();
  EXPECT_TRUE(process_gone(*pid));
  // A refused connection shows that nothing is listening on the port any more.
  EXPECT_FALSE(Socket(*port).connected());
}

}  // namespace
}  // namespace orbin::extensions
