// "__orbin.tsserver" against the fake TypeScript server and the pinned real one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/bridge_fixture.hpp"
#include "support/log_capture.hpp"

namespace orbin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using log::Level;

// Each test places a server script in the workspace, sends "__orbin.tsserver" requests through the
// bridge and checks the answer, the captured log lines and the messages the server received. SetUp
// fixes the paths, and a test then calls either install_fake() or use_real_server(), since both
// claim the same node_modules/typescript path.
class BridgeTsserver : public BridgeFixture {
 protected:
  // Without a node runtime, script stays unset. The log path has to be in the environment before
  // the first request, because the server process takes its environment when it starts.
  void SetUp() override {
    BridgeFixture::SetUp();
    if (node.empty()) return;
    settings.environment.set("FAKE_TSSERVER_LOG", log_file);
    script = workspace + "/node_modules/typescript/bin/tsserver";
  }
  // Tests may leave this out, or call it after a first request, to see how the bridge behaves
  // while no script exists. An existing copy is overwritten instead of raising an error.
  void install_fake() {
    std::filesystem::create_directories(std::filesystem::path(script).parent_path());
    std::filesystem::copy_file(fixture_script("fake_tsserver.js"), script,
                               std::filesystem::copy_options::overwrite_existing);
  }
  // Line and offset count from 1, so offset 7 is the "x" in "const x = 1;": five letters, a space,
  // then the name.
  static Json quickinfo(const std::string& file) {
    return Json{{"command", "quickinfo"}, {"arguments", {{"file", file}, {"line", 1}, {"offset", 7}}}};
  }

  // The pinned package, run the way a workspace's own TypeScript is.
  void use_real_server() {
    keep_npm_offline();
    // Symlinks are resolved first, so that going up two levels from the script (its folder, then
    // the package) lands in the package's real folder.
    std::filesystem::path package = std::filesystem::canonical(build_paths::tsserver).parent_path().parent_path();
    // Only node_modules is made here: creating the link fails if node_modules/typescript already
    // exists, as it does after install_fake().
    std::filesystem::create_directories(workspace + "/node_modules");
    std::filesystem::create_directory_symlink(package, workspace + "/node_modules/typescript");
  }

  // Where the fake is copied, in the place an installed TypeScript package has its server.
  std::string script;
};

// Sequence numbers tell the story: the open message takes 1, the first quickinfo 2 and the second
// 3. Had the file been opened again, the second request would have been 4.
TEST_F(BridgeTsserver, OpensTheFileOnceThenSendsEachRequest) {
  LogCapture logs;
  install_fake();
  std::string file = tmp.write("ws/a.ts", "const x = 1;\n");
  auto answer = run("__orbin.tsserver", quickinfo(file));
  ASSERT_TRUE(answer) << answer.error();
  // The event nesting our seq and the answer to an earlier seq were passed over.
  Json parsed = Json::parse(*answer);
  EXPECT_EQ(parsed["type"], "response");
  EXPECT_EQ(parsed["request_seq"], 2);
  EXPECT_EQ(parsed["body"]["arguments"]["offset"], 7);
  // Only the prefix is compared, as the pid differs from run to run.
  EXPECT_TRUE(logs.has_prefix(Level::Info, "[tsserver] spawned (pid="));
  EXPECT_TRUE(logs.has(Level::Debug, "[tsserver] sent notification open seq=1"));
  EXPECT_TRUE(logs.has(Level::Debug, "[tsserver] skip (not seq 2)"));
  EXPECT_TRUE(bridge().announced_to_tsserver(file));

  auto again = run("__orbin.tsserver", quickinfo(file));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(Json::parse(*again)["request_seq"], 3);

  auto lines = read_lines(log_file);
  // An assertion, not an expectation, because the lines are indexed next. Three lines mean one
  // open and two requests.
  ASSERT_EQ(lines.size(), 3u);
  // The raw text is compared, so member order and escaping count as well as the values.
  EXPECT_EQ(lines[0], "{\"seq\":1,\"type\":\"request\",\"command\":\"open\",\"arguments\":{\"file\":\"" + file +
                          "\",\"fileContent\":\"const x = 1;\\n\",\"scriptKindName\":\"3\"}}");
  EXPECT_EQ(lines[1], "{\"seq\":2,\"type\":\"request\",\"command\":\"quickinfo\",\"arguments\":{\"file\":\"" + file +
                          "\",\"line\":1,\"offset\":7}}");
}

// Covers where the content comes from (the mirror, then the disk, then empty) and how the script
// kind is chosen. For a mirrored document the language id decides: view.ts is "typescriptreact"
// and goes out as "4" despite its extension. For the others the extension does.
TEST_F(BridgeTsserver, ContentAndScriptKindOfTheOpenMessage) {
  install_fake();
  std::string tricky = "a\f\"q\"\\\t\r\n\x01";
  documents["file:///m/view.ts"] = {tricky, "typescriptreact"};
  documents["rel/plain.ts"] = {"mirrored", "typescript"};
  tmp.write("ws/c.tsx", "disk");
  // An empty file and a missing one both give empty content, yet neither may fail the request.
  tmp.write("ws/d.jsx", "");
  const struct {
    std::string file, content, kind;
  } cases[] = {
      {"/m/view.ts", tricky, "4"},          // the mirror, by its file:// URI
      {"rel/plain.ts", "mirrored", "3"},    // a relative path is looked up as it is
      {workspace + "/c.tsx", "disk", "4"},  // the disk
      {workspace + "/d.jsx", "", "4"},     {workspace + "/missing.ts", "", "3"},
  };
  // All the requests go to one server, so its log holds the opens in the order of the cases, and
  // they can be matched by index below.
  for (const auto& c : cases) ASSERT_TRUE(run("__orbin.tsserver", quickinfo(c.file))) << c.file;
  std::vector<Json> opens;
  for (auto& m : received())
    if (m["command"] == "open") opens.push_back(m["arguments"]);
  // A missing or extra open would shift the indexes, so the count is settled first.
  ASSERT_EQ(opens.size(), std::size(cases));
  for (std::size_t i = 0; i < opens.size(); ++i) {
    EXPECT_EQ(opens[i]["file"], cases[i].file);
    EXPECT_EQ(opens[i]["fileContent"], cases[i].content) << cases[i].file;
    EXPECT_EQ(opens[i]["scriptKindName"], cases[i].kind) << cases[i].file;
  }
  // Control characters go out escaped, so the line is valid JSON (received() parsed it).
  EXPECT_NE(read_lines(log_file)[0].find(R"(a\f\"q\"\\\t\r\n\u0001)"), std::string::npos);
}

// Arguments are given as raw text, since the order in which members are written is what is being
// tested.
TEST_F(BridgeTsserver, EachFieldIsTheFirstMemberOfItsNameInDocumentOrder) {
  install_fake();
  // Every case names a different file, so each needs an open of its own and none is hidden by an
  // earlier announcement.
  const struct {
    const char* args;
    std::string command, file;
  } cases[] = {
      // Where the server's own requests carry the file.
      {R"({"command":"organizeImports","arguments":{"scope":{"type":"file","args":{"file":"/scope.ts"}}}})",
       "organizeImports", "/scope.ts"},
      {R"({"command":"updateOpen","arguments":{"changedFiles":[],"closedFiles":["/closed.ts"],)"
       R"("openFiles":[{"fileContent":"x","file":"/open.ts"}]}})",
       "updateOpen", "/open.ts"},
      // Depth first: a nested file written before the top-level one is taken.
      {R"({"command":"c","arguments":{"a":[{"b":{"file":"/deep.ts"}}],"file":"/top.ts"}})", "c", "/deep.ts"},
      // Keys inside strings are not members.
      {R"({"command":"c","arguments":{"text":"{\"file\":\"/fake.ts\", \"command\":\"no\"} }","file":"/real.ts"}})", "c",
       "/real.ts"},
      // A "command" inside the arguments written before the request's own is the one sent.
      {R"({"arguments":{"command":"inner","file":"/first.ts"},"command":"outer"})", "inner", "/first.ts"},
  };
  for (const auto& c : cases) {
    // Calls the bridge directly with the text of the case, so nothing rewrites it on the way in.
    auto answer = bridge().execute_command("__orbin.tsserver", c.args, context());
    ASSERT_TRUE(answer) << c.args << ": " << answer.error();
    Json parsed = Json::parse(*answer);
    EXPECT_EQ(parsed["command"], c.command) << c.args;
    // The arguments go to the server as they were written.
    EXPECT_EQ(parsed["body"]["arguments"], Json::parse(c.args)["arguments"]) << c.args;
    // The file found by the search is also the one recorded as announced.
    EXPECT_TRUE(bridge().announced_to_tsserver(c.file)) << c.args;
  }
  std::vector<std::string> opened;
  for (auto& m : received())
    if (m["command"] == "open") opened.push_back(m["arguments"]["file"]);
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(c.file);
  // Comparing whole lists also rules out extra opens: in the depth-first case "/deep.ts" is opened
  // and "/top.ts" is not.
  EXPECT_EQ(opened, expected);
}

// No script is installed here. A request that got past the argument checks would fail with
// "tsserver not available", so the expected messages also show that the checks come before any
// attempt to start a server.
TEST_F(BridgeTsserver, ArgumentErrors) {
  // The file is looked for only inside the arguments, so one beside them does not count. Text that
  // is not complete JSON, like the last case with its missing brace, is reported as a missing
  // command.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"arguments":{"file":"/a.ts"}})", "tsserver: missing command field"},
      {R"({"command":1,"arguments":{"file":"/a.ts"}})", "tsserver: missing command field"},
      {R"({"command":"quickinfo"})", "tsserver: missing arguments field"},
      {R"({"command":"quickinfo","arguments":[{"file":"/a.ts"}]})", "tsserver: missing arguments field"},
      {R"({"command":"quickinfo","arguments":{"line":1}})", "tsserver: missing arguments.file"},
      {R"({"command":"quickinfo","arguments":{"file":["/a.ts"],"x":{"file":null}}})",
       "tsserver: missing arguments.file"},
      // The first member of the name is the field: one of the wrong kind is not searched past.
      {R"({"command":"c","arguments":{"file":1,"x":{"file":"/inner.ts"}}})", "tsserver: missing arguments.file"},
      {R"({"command":"c","arguments":{"file":{"file":"/inner.ts"}}})", "tsserver: missing arguments.file"},
      {R"({"arguments":{"command":{"x":1},"file":"/a.ts"},"command":"outer"})", "tsserver: missing command field"},
      {R"({"command":"c","x":{"arguments":"none"},"arguments":{"file":"/a.ts"}})", "tsserver: missing arguments field"},
      // Only in a string value, behind escapes and braces.
      {R"({"command":"quickinfo","arguments":{"text":"\"}, {\"file\":\"/a.ts\"}"}})",
       "tsserver: missing arguments.file"},
      {R"({"file":"/a.ts","command":"quickinfo","arguments":{}})", "tsserver: missing arguments.file"},
      {R"({"command":"quickinfo","arguments":{"file":"/a.ts"})", "tsserver: missing command field"},
  };
  for (const auto& [args, error] : cases) {
    auto answer = bridge().execute_command("__orbin.tsserver", args, context());
    ASSERT_FALSE(answer) << args;
    EXPECT_EQ(answer.error(), error) << args;
  }
  // Nesting too deep to be written out again is refused, not sent.
  std::string deep = R"({"command":"quickinfo","arguments":{"file":"/a.ts","x":)" + std::string(100000, '[') +
                     std::string(100000, ']') + "}}";
  // The brackets and braces balance, so depth alone is the reason for the refusal. It gives the
  // same message as malformed text.
  auto answer = bridge().execute_command("__orbin.tsserver", deep, context());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "tsserver: missing command field");
  // None of the refused requests started a server.
  EXPECT_EQ(bridge().tsserver_pid(), std::nullopt);
}

// The same bridge is used before and after the script appears, so a failed search must not be
// remembered.
TEST_F(BridgeTsserver, NoScriptIsSearchedForAgainAndTheFileAnnouncedOnceOneRuns) {
  LogCapture logs;
  std::string file = tmp.write("ws/a.ts", "let a = 1;\n");
  auto answer = run("__orbin.tsserver", quickinfo(file));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "tsserver not available");
  EXPECT_TRUE(logs.has(Level::Warn, "[tsserver] failed to spawn \u2014 TypeScript features unavailable"));
  // Nothing was sent, so nothing is recorded: a server found later still hears of the file.
  EXPECT_FALSE(bridge().announced_to_tsserver(file));
  install_fake();
  ASSERT_TRUE(run("__orbin.tsserver", quickinfo(file)));
  // The failed attempt used up no sequence number: the open still gets 1.
  auto first = received().at(0);
  EXPECT_EQ(first["command"], "open");
  EXPECT_EQ(first["seq"], 1);
}

// The fake is in place, so the failure comes from the runtime setting and not from a missing
// script.
TEST_F(BridgeTsserver, AnEmptyRuntimeSettingFailsToStart) {
  LogCapture logs;
  install_fake();
  settings.environment.set("ORBIN_NODE_BINARY", "");
  auto answer = run("__orbin.tsserver", quickinfo("/a.ts"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "tsserver not available");
  EXPECT_TRUE(logs.has(Level::Error, "[tsserver] spawn failed: program not found"));
}

TEST_F(BridgeTsserver, ASilentServerTimesOut) {
  LogCapture logs;
  install_fake();
  settings.environment.set("FAKE_TSSERVER_MODE", "silent");
  // Short enough to keep the test quick. The 3 s bound below leaves room for process start-up, yet
  // would catch a wait that ignored this setting and ran to the usual 8 s.
  settings.timeouts.tsserver = 300ms;
  auto start = Clock::now();
  auto answer = run("__orbin.tsserver", quickinfo("/a.ts"));
  EXPECT_LT(Clock::now() - start, 3s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "tsserver: no response for quickinfo");
  // The request that timed out has seq 2, because the open before it took 1.
  EXPECT_TRUE(logs.has(Level::Warn, "[tsserver] TIMEOUT quickinfo seq=2"));
}

// Two ways for the stream to stop: before the headers of an answer, and inside a body whose length
// was already announced. Both give the caller the same error; only the log tells them apart.
TEST_F(BridgeTsserver, AServerEndingMidRequestAnswersAtOnce) {
  const std::pair<const char*, const char*> cases[] = {
      {"exit", "[tsserver] EOF reading headers for quickinfo"},
      {"cut", "[tsserver] failed to read 50 byte body"},
  };
  install_fake();
  for (const auto& [mode, line] : cases) {
    // A fresh capture for each mode, so a line logged for the previous one cannot satisfy the
    // check.
    LogCapture logs;
    settings.environment.set("FAKE_TSSERVER_MODE", mode);
    // A server already running keeps the environment it started with, so the bridge is ended for
    // the new mode to take effect.
    end_bridge();
    auto start = Clock::now();
    auto answer = run("__orbin.tsserver", quickinfo("/a.ts"));
    EXPECT_LT(Clock::now() - start, 4s) << mode;  // well inside the 8 s deadline
    ASSERT_FALSE(answer) << mode;
    EXPECT_EQ(answer.error(), "tsserver: no response for quickinfo") << mode;
    EXPECT_TRUE(logs.has(Level::Warn, line)) << mode;
    // The exited server is kept: the next request fails the same way without a new start.
    pid_t pid = *bridge().tsserver_pid();
    // Another file is used, so this request has an open of its own to send to the ended server.
    EXPECT_FALSE(run("__orbin.tsserver", quickinfo("/b.ts")));
    EXPECT_EQ(bridge().tsserver_pid(), pid) << mode;
  }
}

// An answer announced at 2^40 bytes ends the server at once; the next request starts another.
TEST_F(BridgeTsserver, AMessageTooLargeEndsTheServer) {
  install_fake();
  settings.environment.set("FAKE_TSSERVER_MODE", "huge");
  auto start = Clock::now();
  auto answer = run("__orbin.tsserver", quickinfo("/a.ts"));
  EXPECT_LT(Clock::now() - start, 4s);  // well inside the 8 s deadline
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "tsserver: message too large");
  // Unlike a server that ended by itself, this one is dropped, so no pid is left.
  EXPECT_EQ(bridge().tsserver_pid(), std::nullopt);
  // The record of announced files goes with the server; otherwise its successor would never be
  // sent the file's content.
  EXPECT_FALSE(bridge().announced_to_tsserver("/a.ts"));
  // With the first server gone, the same error can only come from a new one that was started and
  // answered.
  EXPECT_EQ(run("__orbin.tsserver", quickinfo("/a.ts")).error(), "tsserver: message too large");
}

// Expected traffic: open with "one", quickinfo, open with "two", quickinfo. The last request adds
// no third open, as the file still counts as announced.
TEST_F(BridgeTsserver, ReannouncingSendsOnlyWhatWasAnnounced) {
  install_fake();
  documents["file:///m/a.ts"] = {"one", "typescript"};
  bridge().reannounce_to_tsserver("/m/a.ts", context());
  EXPECT_EQ(bridge().tsserver_pid(), std::nullopt);  // nothing announced, nothing started
  ASSERT_TRUE(run("__orbin.tsserver", quickinfo("/m/a.ts")));
  documents["file:///m/a.ts"] = {"two", "typescript"};
  bridge().reannounce_to_tsserver("/m/a.ts", context());
  // This file was never announced, so no open may appear for it.
  bridge().reannounce_to_tsserver("/m/other.ts", context());
  // The answer to this request shows that the server has read what was sent before it, so the log
  // can be checked for the second open.
  ASSERT_TRUE(run("__orbin.tsserver", quickinfo("/m/a.ts")));
  std::vector<std::string> contents;
  for (auto& m : received())
    if (m["command"] == "open") contents.push_back(m["arguments"]["fileContent"]);
  EXPECT_EQ(contents, (std::vector<std::string>{"one", "two"}));
}

TEST_F(BridgeTsserver, RealServerAnswersQuickInfo) {
  use_real_server();
  std::string file = tmp.write("ws/a.ts", "const x = 1;\n");
  auto answer = run("__orbin.tsserver", quickinfo(file));
  ASSERT_TRUE(answer) << answer.error();
  Json parsed = Json::parse(*answer);
  EXPECT_EQ(parsed["command"], "quickinfo");
  EXPECT_EQ(parsed["success"], true);
  EXPECT_NE(parsed["body"]["displayString"].get<std::string>().find("const x"), std::string::npos) << *answer;
  // Taken before the bridge ends, since the pid is needed afterwards to check that the process was
  // waited for and not left behind.
  pid_t pid = *bridge().tsserver_pid();
  end_bridge();
  EXPECT_TRUE(reaped(pid));
}

TEST_F(BridgeTsserver, RealServerAnswersRequestsCarryingTheirFileInTheirScope) {
  use_real_server();
  tmp.write("ws/m.ts", "export const a = 1;\nexport const b = 2;\n");
  // Both names are used, so organizing the imports only sorts them: "{ b, a }" becomes "{ a, b }".
  // An unused name would be removed and change the expected text.
  std::string imports = "import { b, a } from \"./m\";\nconsole.log(a, b);\n";
  // The function two awaits without being async, which is the error the combined fix repairs by
  // inserting "async ".
  std::string awaits = "async function one() { return 1; }\nfunction two() { await one(); }\n";
  std::string on_disk = tmp.write("ws/disk.ts", imports), awaits_on_disk = tmp.write("ws/disk_awaits.ts", awaits);
  // Files only in the extension's mirror: the server hears of them from the bridge alone.
  std::string mirrored = workspace + "/mirror.ts", awaits_mirrored = workspace + "/mirror_awaits.ts";
  // Mirror entries for absolute paths are keyed by file URI, while the requests carry the plain
  // path.
  documents["file://" + mirrored] = {imports, "typescript"};
  documents["file://" + awaits_mirrored] = {awaits, "typescript"};
  auto scope = [](const std::string& file) { return Json{{"type", "file"}, {"args", {{"file", file}}}}; };

  // The file on disk and the mirrored one must give the same edit, so the source of the content
  // makes no difference to the caller.
  for (const auto& file : {on_disk, mirrored}) {
    auto answer =
        run("__orbin.tsserver", Json{{"command", "organizeImports"}, {"arguments", {{"scope", scope(file)}}}});
    ASSERT_TRUE(answer) << file << ": " << answer.error();
    Json parsed = Json::parse(*answer);
    // Stops here on a failed answer, whose body would lack the entries read next.
    ASSERT_EQ(parsed["success"], true) << *answer;
    EXPECT_EQ(parsed["body"][0]["fileName"], file) << *answer;
    EXPECT_EQ(parsed["body"][0]["textChanges"][0]["newText"], "import { a, b } from \"./m\";\n") << *answer;
  }
  for (const auto& file : {awaits_on_disk, awaits_mirrored}) {
    auto answer =
        run("__orbin.tsserver", Json{{"command", "getCombinedCodeFix"},
                                     {"arguments", {{"scope", scope(file)}, {"fixId", "fixAwaitInSyncFunction"}}}});
    ASSERT_TRUE(answer) << file << ": " << answer.error();
    Json parsed = Json::parse(*answer);
    ASSERT_EQ(parsed["success"], true) << *answer;
    EXPECT_EQ(parsed["body"]["changes"][0]["fileName"], file) << *answer;
    EXPECT_EQ(parsed["body"]["changes"][0]["textChanges"][0]["newText"], "async ") << *answer;
  }
  // The mirrored file was never written out, so the server's edits for it were worked out from the
  // content the bridge sent.
  EXPECT_FALSE(std::filesystem::exists(mirrored));
}

}  // namespace
}  // namespace orbin::testing
