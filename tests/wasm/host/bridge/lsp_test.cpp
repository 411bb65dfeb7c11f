// "__orbin.lsp" against the fake language server, a real Node process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "support/bridge_fixture.hpp"
#include "support/log_capture.hpp"

namespace orbin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using log::Level;

class BridgeLsp : public BridgeFixture {
 protected:
  // Arguments naming the fake server `name` started with `flags`.
  Json args(const std::string& method, const std::vector<std::string>& flags = {}, const std::string& name = "fake") {
    Json list = Json::array({fixture_script("fake_language_server.js"), "--log", log_file});
    for (const auto& f : flags) list.push_back(f);
    return Json{{"server", name}, {"method", method}, {"cmd", node}, {"args", list}};
  }
  Json with_params(Json a, Json params) {
    a["params"] = std::move(params);
    return a;
  }
  Json open_params(const std::string& uri) { return Json{{"textDocument", {{"uri", uri}}}}; }

  // What the fake server answers hover with: the text it was last told of `uri`.
  Json hover(const std::string& uri, const std::vector<std::string>& flags, const std::string& name) {
    Json params{{"textDocument", {{"uri", uri}}}, {"position", {{"line", 0}, {"character", 0}}}};
    auto answer = run("__orbin.lsp", with_params(args("textDocument/hover", flags, name), params));
    if (!answer) {
      ADD_FAILURE() << name << ": " << answer.error();
      return nullptr;
    }
    return Json::parse(*answer)["result"]["contents"]["value"];
  }

  std::vector<Json> received_method(const std::string& method) {
    std::vector<Json> out;
    for (auto& m : received())
      if (m.value("method", "") == method) out.push_back(m);
    return out;
  }
};

TEST_F(BridgeLsp, StartsOnceInitializesAndAnswersEachRequest) {
  LogCapture logs;
  auto first = run("__orbin.lsp", with_params(args("test/echo"), {{"a", 1}}));
  ASSERT_TRUE(first) << first.error();
  Json answer = Json::parse(*first);
  EXPECT_EQ(answer["id"], 2);
  EXPECT_EQ(answer["result"]["method"], "test/echo");
  EXPECT_EQ(answer["result"]["params"], (Json{{"a", 1}}));
  auto pid = bridge().server_pid("fake");
  ASSERT_TRUE(pid);

  auto second = run("__orbin.lsp", args("test/other"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(Json::parse(*second)["id"], 3);
  EXPECT_EQ(bridge().server_pid("fake"), pid);

  auto lines = read_lines(log_file);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(
      lines[0],
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"processId\":" +
          std::to_string(::getpid()) + ",\"rootUri\":\"file://" + workspace +
          "\",\"capabilities\":{\"textDocument\":{\"completion\":{\"completionItem\":{\"snippetSupport\":true}},"
          "\"hover\":{\"contentFormat\":[\"markdown\",\"plaintext\"]},\"signatureHelp\":{\"signatureInformation\":"
          "{\"parameterInformation\":{\"labelOffsetSupport\":true}}}},\"workspace\":{\"workspaceFolders\":true}}}}");
  EXPECT_EQ(lines[1], "{\"jsonrpc\":\"2.0\",\"method\":\"initialized\",\"params\":{}}");
  EXPECT_EQ(lines[2], "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"test/echo\",\"params\":{\"a\":1}}");
  // Without params the request carries {} and announces nothing.
  EXPECT_EQ(lines[3], "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"test/other\",\"params\":{}}");
  EXPECT_TRUE(logs.has_prefix(Level::Info, "[lsp:fake] initialized: "));
}

TEST_F(BridgeLsp, RootUriWithoutAFolder) {
  folders.clear();
  ASSERT_TRUE(run("__orbin.lsp", args("test/echo")));
  EXPECT_EQ(received()[0]["params"]["rootUri"], "file:///tmp");
}

TEST_F(BridgeLsp, OnlyTheResponseWithOurIdAndNoMethodIsTheAnswer) {
  // Before the answer come a notification, a server request reusing our id, a response whose
  // id has ours as its prefix and one nesting our id in its result.
  for (const char* mode : {"--noise", "--chunked"}) {
    SCOPED_TRACE(mode);
    auto answer = run("__orbin.lsp", args("test/echo", {mode}, mode));
    ASSERT_TRUE(answer) << answer.error();
    Json parsed = Json::parse(*answer);
    EXPECT_EQ(parsed["id"], 2);
    EXPECT_FALSE(parsed.contains("method"));
    EXPECT_EQ(parsed["result"]["method"], "test/echo");
  }
}

TEST_F(BridgeLsp, ASilentServerTimesOut) {
  LogCapture logs;
  // The deadline also covers the server's start, so it leaves a slow machine time for that.
  settings.timeouts.lsp = 1000ms;
  auto start = Clock::now();
  auto answer = run("__orbin.lsp", args("test/echo", {"--never-answer"}));
  EXPECT_LT(Clock::now() - start, 5s);  // far below the 10 s default
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "lsp: no response for test/echo");
  EXPECT_TRUE(logs.has(Level::Warn, "[lsp:fake] timeout test/echo id=2"));
}

TEST_F(BridgeLsp, AServerDyingMidRequestAnswersAnErrorWithoutWaiting) {
  ASSERT_TRUE(run("__orbin.lsp", args("test/echo", {"--die-on", "test/die"})));
  auto pid = bridge().server_pid("fake");
  auto start = Clock::now();
  auto died = run("__orbin.lsp", args("test/die", {"--die-on", "test/die"}));
  EXPECT_LT(Clock::now() - start, 5s);  // far below the 10 s deadline: the end of its output ends the wait
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error(), "lsp: no response for test/die");
  // The exited server is kept, not restarted.
  auto after = run("__orbin.lsp", args("test/echo"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "lsp: no response for test/echo");
  EXPECT_EQ(bridge().server_pid("fake"), pid);
}

TEST_F(BridgeLsp, AServerExitingAtStartFailsToStartAndIsReaped) {
  LogCapture logs;
  auto answer = run("__orbin.lsp", args("test/echo", {"--exit-at-start"}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "lsp: failed to start fake");
  EXPECT_TRUE(logs.has(Level::Info, "[lsp:fake] killed"));
  EXPECT_EQ(bridge().server_pid("fake"), std::nullopt);
  // Nothing is held, so the next request starts it again.
  EXPECT_TRUE(run("__orbin.lsp", args("test/echo")));
}

TEST_F(BridgeLsp, AServerThatStopsReadingCostsOneDeadlinePerRequest) {
  // The 4 MiB didOpen fills the pipe; it and the request behind it share one deadline. The
  // server is started by a first request (after which it stops reading), so the time taken is
  // the deadline alone, and a second deadline would add a full 2 s.
  settings.timeouts.lsp = 2000ms;
  auto stopping = args("test/echo", {"--stop-reading"});
  ASSERT_TRUE(run("__orbin.lsp", stopping));
  documents["file:///big.txt"] = {std::string(4 << 20, 'x'), "plaintext"};
  auto start = Clock::now();
  auto answer = run("__orbin.lsp", with_params(stopping, open_params("file:///big.txt")));
  auto took = Clock::now() - start;
  EXPECT_GE(took, 2000ms);
  EXPECT_LT(took, 3500ms);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "lsp: no response for test/echo");
  auto pid = *bridge().server_pid("fake");
  end_bridge();
  EXPECT_TRUE(reaped(pid));
}

TEST_F(BridgeLsp, AFloodingServerDoesNotStallALargeWrite) {
  // After "initialized" the server writes 256 KiB before it reads on; the 1 MiB didOpen only
  // gets through because the write drains that output meanwhile.
  std::string text(1 << 20, 't');
  documents["file:///big.txt"] = {text, "plaintext"};
  auto answer = run("__orbin.lsp", with_params(args("test/echo", {"--flood"}), open_params("file:///big.txt")));
  ASSERT_TRUE(answer) << answer.error();
  auto opened = received_method("textDocument/didOpen");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["params"]["textDocument"]["text"], text);
}

TEST_F(BridgeLsp, EachUriIsAnnouncedOncePerServer) {
  std::string on_disk = tmp.write("ws/disk.py", "print(1)\n");
  documents["file:///mirror.ts"] = {"let a\f= \"q\" \\ \t\x01;", "typescript"};
  auto ask = [&](const std::string& name, Json params) {
    auto answer = run("__orbin.lsp", with_params(args("test/echo", {}, name), std::move(params)));
    ASSERT_TRUE(answer) << answer.error();
  };
  ask("one", open_params("file:///mirror.ts"));
  ask("one", open_params("file:///mirror.ts"));
  ask("one", open_params("file://" + on_disk));
  ask("one", Json{{"textDocument", {{"uri", "untitled:none"}, {"languageId", "markdown"}}}});
  ask("two", open_params("file:///mirror.ts"));

  auto opened = received_method("textDocument/didOpen");
  ASSERT_EQ(opened.size(), 4u);
  auto doc = [&](std::size_t i) { return opened[i]["params"]["textDocument"]; };
  EXPECT_EQ(doc(0), (Json{{"uri", "file:///mirror.ts"},
                          {"languageId", "typescript"},
                          {"version", 1},
                          {"text", "let a\f= \"q\" \\ \t\x01;"}}));
  EXPECT_EQ(doc(1)["text"], "print(1)\n");
  EXPECT_EQ(doc(1)["languageId"], "python");
  EXPECT_EQ(doc(2)["text"], "");
  EXPECT_EQ(doc(2)["languageId"], "markdown");
  EXPECT_EQ(doc(3)["uri"], "file:///mirror.ts");
  // Every message is valid JSON (received() parsed them all); control characters are escaped.
  auto lines = read_lines(log_file);
  auto raw = std::find_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("didOpen") != std::string::npos; });
  ASSERT_NE(raw, lines.end());
  EXPECT_NE(raw->find(R"(let a\f= \"q\" \\ \t\u0001;)"), std::string::npos) << *raw;
}

// Each server told of a document is sent its new whole text, at the next version, before its
// next request after a sync that changed it, by the sync kind its "initialize" answer named.
TEST_F(BridgeLsp, ASyncedTextReachesTheServersToldOfItBeforeTheirNextRequest) {
  const std::string uri = "file:///s.ts";
  documents[uri] = {"one", "typescript"};
  const struct {
    const char* server;
    std::vector<std::string> flags;
    bool takes_changes;
  } cases[] = {
      {"names-no-kind", {}, true},
      {"full", {"--sync", "1"}, true},
      {"incremental", {"--sync", "2"}, true},
      {"options", {"--sync", R"({"openClose":true,"change":2})"}, true},
      {"none", {"--sync", "0"}, false},
      {"options-none", {"--sync", R"({"openClose":true,"change":0})"}, false},
      // Options without a kind of change mean None.
      {"options-without-change", {"--sync", R"({"openClose":true})"}, false},
  };
  auto sync = [&](const std::string& text) {
    documents[uri].first = text;
    bridge().document_synced(uri, context());
  };
  auto each_answers = [&](const std::string& changed) {
    for (const auto& c : cases) EXPECT_EQ(hover(uri, c.flags, c.server), c.takes_changes ? changed : "one") << c.server;
  };
  each_answers("one");
  sync("two");
  each_answers("two");
  // Nothing is sent for a text the server was last told: synced again, or changed and changed back.
  sync("two");
  each_answers("two");
  sync("three");
  sync("two");
  each_answers("two");
  sync("four");
  each_answers("four");

  std::vector<Json> expected;
  for (const auto& [version, text] : {std::pair{2, "two"}, std::pair{3, "four"}})
    for (const auto& c : cases)
      if (c.takes_changes)
        expected.push_back(Json{{"textDocument", {{"uri", uri}, {"version", version}}},
                                {"contentChanges", Json::array({Json{{"text", text}}})}});
  std::vector<Json> changes;
  for (auto& message : received_method("textDocument/didChange")) changes.push_back(message["params"]);
  EXPECT_EQ(changes, expected);
}

TEST_F(BridgeLsp, FieldsAreTheFirstMembersOfTheirNameButTheProgramIsTopLevel) {
  documents["file:///nested.ts"] = {"let n;", "typescript"};
  Json start = args("unused");
  // Written before the request's own members: the server, method and params inside "x" are
  // the first of their names, the URI sits deeper inside the document, a program named in
  // the params is passed over, and a first language id of the wrong kind reads as none.
  Json nested{
      {"x",
       {{"method", "test/nested"},
        {"params",
         {{"settings", {{"server", "nested"}, {"cmd", "/bin/false"}}},
          {"textDocument", {{"languageId", 1}, {"item", {{"uri", "file:///nested.ts"}, {"languageId", "ts"}}}}}}}}},
      {"method", "test/outer"},
      {"params", {{"a", 1}}},
      {"server", "fake"},
      {"cmd", start["cmd"]},
      {"args", start["args"]}};
  auto answer = run("__orbin.lsp", nested);
  ASSERT_TRUE(answer) << answer.error();
  Json result = Json::parse(*answer)["result"];
  EXPECT_EQ(result["method"], "test/nested");
  EXPECT_EQ(result["params"], nested["x"]["params"]);
  EXPECT_TRUE(bridge().server_pid("nested"));
  EXPECT_FALSE(bridge().server_pid("fake"));
  auto opened = received_method("textDocument/didOpen");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["params"]["textDocument"],
            (Json{{"uri", "file:///nested.ts"}, {"languageId", "typescript"}, {"version", 1}, {"text", "let n;"}}));
}

// The first member of a name that holds another kind reads as absent; the search does not go on.
TEST_F(BridgeLsp, AFirstMemberOfTheWrongKindReadsAsAbsent) {
  documents["file:///a.ts"] = {"a", "typescript"};
  // The document is named by a string, and its URI by a number, before the members that would
  // announce it.
  Json document_as_string{{"textDocument", "file:///a.ts"}, {"y", {{"textDocument", {{"uri", "file:///a.ts"}}}}}};
  Json uri_as_number{{"textDocument", {{"uri", 7}, {"y", {{"uri", "file:///a.ts"}}}}}};
  const struct {
    Json before;  // members written ahead of the request's own
    Json params;  // the request's own params
    Json sent;    // the params the server received
  } cases[] = {
      {Json{{"x", {{"params", Json::array({1})}}}}, Json{{"a", 1}}, Json::object()},
      {Json::object(), document_as_string, document_as_string},
      {Json::object(), uri_as_number, uri_as_number},
  };
  const Json own = args("test/echo");
  for (const auto& c : cases) {
    Json request = c.before;
    for (const auto& [key, value] : own.items()) request[key] = value;
    request["params"] = c.params;
    auto answer = run("__orbin.lsp", request);
    ASSERT_TRUE(answer) << request.dump() << ": " << answer.error();
    EXPECT_EQ(Json::parse(*answer)["result"]["params"], c.sent) << request.dump();
  }
  EXPECT_TRUE(received_method("textDocument/didOpen").empty());
}

TEST_F(BridgeLsp, ArgumentAndStartErrors) {
  LogCapture logs;
  std::string not_executable = tmp.write("bin2/plain", "");
  const std::pair<Json, const char*> cases[] = {
      {Json{{"method", "m"}}, "lsp: missing server"},
      {Json{{"server", 3}, {"method", "m"}}, "lsp: missing server"},
      {Json{{"params", {{"server", Json::array({"s"})}}}, {"server", "s"}, {"method", "m"}}, "lsp: missing server"},
      {Json{{"server", "s"}}, "lsp: missing method"},
      {Json{{"server", "s"}, {"method", {{"method", "m"}}}}, "lsp: missing method"},
      // The server is found as the method is, and names the program when no "cmd" does.
      {Json{{"params", {{"server", "nested"}}}, {"server", "top"}, {"method", "m"}}, "lsp: nested binary not found"},
      {Json{{"server", "nosuch"}, {"method", "m"}}, "lsp: nosuch binary not found"},
      {Json{{"server", "s"}, {"cmd", "other"}, {"method", "m"}}, "lsp: other binary not found"},
      {Json{{"server", "plain"}, {"cmd", not_executable}, {"method", "m"}}, "lsp: failed to start plain"},
  };
  for (const auto& [a, error] : cases) {
    auto answer = run("__orbin.lsp", a);
    ASSERT_FALSE(answer) << a.dump();
    EXPECT_EQ(answer.error(), error) << a.dump();
  }
  EXPECT_TRUE(logs.has_prefix(Level::Error, "[lsp:plain] spawn failed: "));
  auto other = bridge().execute_command("git.commit", "{}", context());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "command not implemented: git.commit");
}

TEST_F(BridgeLsp, RelativeArgumentsStartFromTheArgumentBase) {
  std::filesystem::copy_file(fixture_script("fake_language_server.js"), settings.argument_base + "/server.js");
  Json a{{"server", "fake"}, {"method", "test/echo"}, {"cmd", node}, {"args", {"server.js", "--log", log_file}}};
  ASSERT_TRUE(run("__orbin.lsp", a));
}

// A server that streams header bytes without end, or announces 2^40 bytes, is ended at once;
// the request answers the error and the next one starts the server afresh.
TEST_F(BridgeLsp, AMessageTooLargeEndsItsServerAndAnswersAtOnce) {
  for (const char* mode : {"--endless-header", "--huge-length"}) {
    SCOPED_TRACE(mode);
    LogCapture logs;
    auto start = Clock::now();
    auto answer = run("__orbin.lsp", args("test/echo", {mode}, mode));
    EXPECT_LT(Clock::now() - start, 5s);  // far below the 10 s deadline
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "lsp: message too large");
    EXPECT_EQ(bridge().server_pid(mode), std::nullopt);
    EXPECT_TRUE(logs.has(Level::Info, std::string("[lsp:") + mode + "] killed"));
    EXPECT_TRUE(run("__orbin.lsp", args("initialize", {mode}, mode))) << "a new server answers its start";
  }
}

// The server's own child left its process group and session; it goes with the server all the same.
TEST_F(BridgeLsp, EndingTheBridgeEndsWhatTheServerStartedOutsideItsGroup) {
  std::string pid_file = tmp.at("left.pid");
  ASSERT_TRUE(run("__orbin.lsp", args("test/echo", {"--leave-child", pid_file})));
  pid_t server = *bridge().server_pid("fake");
  auto lines = read_lines(pid_file);
  ASSERT_EQ(lines.size(), 1u);
  pid_t left = std::stoi(lines[0]);
  EXPECT_FALSE(reaped(left));
  end_bridge();
  EXPECT_TRUE(reaped(server));
  EXPECT_TRUE(reaped(left));
}

TEST_F(BridgeLsp, EndingTheBridgeKillsAndReapsEveryServer) {
  LogCapture logs;
  ASSERT_TRUE(run("__orbin.lsp", args("test/echo", {}, "one")));
  ASSERT_TRUE(run("__orbin.lsp", args("test/echo", {}, "two")));
  pid_t one = *bridge().server_pid("one"), two = *bridge().server_pid("two");
  end_bridge();
  EXPECT_TRUE(reaped(one));
  EXPECT_TRUE(reaped(two));
  EXPECT_TRUE(logs.has(Level::Info, "[lsp:one] killed"));
  EXPECT_TRUE(logs.has(Level::Info, "[lsp:two] killed"));
}

}  // namespace
}  // namespace orbin::testing
