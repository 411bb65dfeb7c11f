// The bridge as a WebAssembly extension reaches it: a real component loaded through
// wasm_load_extension hands execute-command to the host, whose state owns the servers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "extensions/diagnostics.hpp"
#include "support/bridge_fixture.hpp"
#include "support/harness.hpp"
#include "support/loaded_extension.hpp"
#include "support/log_capture.hpp"
#include "wasm/runtime.hpp"

namespace orbin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ExtensionBridge : public BridgeFixture {
 protected:
  // The runtime is made on first use, from the settings as the test left them.
  WasmExtensionRuntime& runtime() {
    if (!runtime_) {
      wasm::HostSettings host;
      host.bridge = settings;
      auto created = WasmExtensionRuntime::create(call_bound, std::move(host));
      EXPECT_TRUE(created) << created.error();
      runtime_ = *created;
      runtime_->locked([&](WasmExtensionRuntime::Tables& t) { t.workspace_folders = folders; });
      harness.manage(runtime_);
      harness.manage(std::make_shared<extensions::ExtensionDiagnosticsStore>());
    }
    return *runtime_;
  }
  void load(const std::string& id) {
    runtime();
    Answer loaded =
        harness.call("wasm_load_extension", {{"extensionId", id}, {"wasmPath", wasm::fixture_path("bridge")}});
    ASSERT_TRUE(loaded.ok) << loaded.text;
  }
  // The extension's execute-command export; the outer error is a failed call into it.
  tl::expected<wasm::WitResult<std::string>, std::string> call(const std::string& id, const std::string& command,
                                                               const Json& args) {
    return runtime().locked(
        [&](WasmExtensionRuntime::Tables& t) -> tl::expected<wasm::WitResult<std::string>, std::string> {
          auto& extension = t.extensions.at(id);
          auto answer = wasm::call_execute_command(extension.bindings, extension.context(), command, args.dump());
          if (!answer) return tl::unexpected(answer.error().message);
          return *answer;
        });
  }
  std::optional<pid_t> server_pid(const std::string& id, const std::string& server) {
    return runtime().locked(
        [&](WasmExtensionRuntime::Tables& t) { return t.extensions.at(id).host->bridge().server_pid(server); });
  }
  std::optional<pid_t> tsserver_pid(const std::string& id) {
    return runtime().locked(
        [&](WasmExtensionRuntime::Tables& t) { return t.extensions.at(id).host->bridge().tsserver_pid(); });
  }
  Json lsp_args(const std::string& method, const std::vector<std::string>& flags = {}) {
    Json list = Json::array({fixture_script("fake_language_server.js"), "--log", log_file});
    for (const auto& f : flags) list.push_back(f);
    return Json{{"server", "fake"}, {"method", method}, {"cmd", node}, {"args", list}};
  }

  // The pinned TypeScript server as the one global install, and a quick-info request on the
  // constant of a new file of the workspace.
  Json quickinfo_from_pinned_tsserver() {
    keep_npm_offline();
    settings.global_tsserver_scripts = {build_paths::tsserver};
    std::string file = tmp.write("ws/a.ts", "const x = 1;\n");
    return Json{{"command", "quickinfo"}, {"arguments", {{"file", file}, {"line", 1}, {"offset", 7}}}};
  }

  std::chrono::milliseconds call_bound = wasm::kExtensionCallBound;
  CommandHarness harness;

 private:
  std::shared_ptr<WasmExtensionRuntime> runtime_;
};

TEST_F(ExtensionBridge, ALanguageServerAnswersTheExtensionAndEndsWithIt) {
  LogCapture logs;
  load("ext");
  auto answer = call("ext", "__orbin.lsp", lsp_args("test/echo"));
  ASSERT_TRUE(answer && *answer) << (answer ? answer->error() : answer.error());
  EXPECT_EQ(Json::parse(**answer)["result"]["method"], "test/echo");
  pid_t pid = *server_pid("ext", "fake");
  ASSERT_TRUE(harness.call("wasm_unload_extension", {{"extensionId", "ext"}}).ok);
  EXPECT_TRUE(reaped(pid));
  EXPECT_TRUE(logs.has(log::Level::Info, "[lsp:fake] killed"));
}

// The editor's sync reaches the extension's language server: it answers hover from the text
// it was last told, and is told again only when the text changed.
TEST_F(ExtensionBridge, ALanguageServerAnswersFromTheTextTheEditorLastSynced) {
  load("ext");
  const std::string uri = "file://" + workspace + "/a.ts";
  auto sync = [&](const std::string& text) {
    Answer synced = harness.call("wasm_sync_document", {{"uri", uri}, {"languageId", "typescript"}, {"text", text}});
    EXPECT_TRUE(synced.ok) << synced.text;
  };
  auto hover = [&]() -> Json {
    Json args = lsp_args("textDocument/hover", {"--sync", "2"});
    args["params"] = {{"textDocument", {{"uri", uri}}}, {"position", {{"line", 0}, {"character", 6}}}};
    auto answer = call("ext", "__orbin.lsp", args);
    if (!answer || !*answer) {
      ADD_FAILURE() << (answer ? answer->error() : answer.error());
      return nullptr;
    }
    return Json::parse(**answer)["result"]["contents"]["value"];
  };
  sync("const a = 1;\n");
  EXPECT_EQ(hover(), "const a = 1;\n");
  sync("const b = 2;\n");
  EXPECT_EQ(hover(), "const b = 2;\n");
  sync("const b = 2;\n");
  EXPECT_EQ(hover(), "const b = 2;\n");

  std::vector<Json> changes;
  for (auto& message : received())
    if (message.value("method", "") == "textDocument/didChange") changes.push_back(message["params"]);
  Json change{{"textDocument", {{"uri", uri}, {"version", 2}}},
              {"contentChanges", Json::array({Json{{"text", "const b = 2;\n"}}})}};
  EXPECT_EQ(changes, std::vector<Json>{change});
}

TEST_F(ExtensionBridge, EachExtensionHasItsOwnServersAndOtherIdsAreRefused) {
  load("a");
  load("b");
  ASSERT_TRUE(call("a", "__orbin.lsp", lsp_args("test/echo")));
  ASSERT_TRUE(call("b", "__orbin.lsp", lsp_args("test/echo")));
  EXPECT_NE(server_pid("a", "fake"), server_pid("b", "fake"));
  auto refused = call("a", "editor.action.format", Json::object());
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error(), "command not implemented: editor.action.format");
}

TEST_F(ExtensionBridge, TheRealTypeScriptServerAnswersQuickInfoAndGoesWithAReload) {
  Json args = quickinfo_from_pinned_tsserver();
  load("ts");
  auto answer = call("ts", "__orbin.tsserver", args);
  ASSERT_TRUE(answer && *answer) << (answer ? answer->error() : answer.error());
  EXPECT_NE(Json::parse(**answer)["body"]["displayString"].get<std::string>().find("const x"), std::string::npos);
  pid_t pid = *tsserver_pid("ts");
  load("ts");  // the old record is dropped, its server with it
  EXPECT_TRUE(reaped(pid));
  EXPECT_EQ(tsserver_pid("ts"), std::nullopt);
}

TEST_F(ExtensionBridge, ACallStoppedByTheExecutionBoundTakesItsServerWithIt) {
  // Requests to a silent server, one after another inside one call: each costs its deadline,
  // and the bound stops the call as the request spanning it returns. Scaled down from 30 s and
  // 10 s: two requests end before the bound and a third ends after it, each half a request
  // away from it.
  LogCapture logs;
  call_bound = 2500ms;
  settings.timeouts.lsp = 1000ms;
  load("ext");
  ASSERT_TRUE(call("ext", "__orbin.lsp", lsp_args("test/start", {"--never-answer"})));  // starts it
  pid_t pid = *server_pid("ext", "fake");
  auto start = Clock::now();
  auto stopped = call("ext", "repeat:0:__orbin.lsp", lsp_args("test/echo", {"--never-answer"}));
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().find("interrupt"), std::string::npos) << stopped.error();
  std::size_t requests = 0;
  for (auto& m : received()) requests += m.value("method", "") == "test/echo";
  EXPECT_EQ(requests, 3u);
  // The instance cannot be entered again, so its server went with the interrupt.
  EXPECT_TRUE(reaped(pid));
  EXPECT_EQ(server_pid("ext", "fake"), std::nullopt);
  EXPECT_TRUE(logs.has(log::Level::Info, "[lsp:fake] killed"));
}

TEST_F(ExtensionBridge, QuickInfoFromTheRealServerComesOutThroughExecuteCommandAll) {
  Json args = quickinfo_from_pinned_tsserver();
  load("ts");
  Json answer = harness.ok("wasm_execute_command_all", {{"commandId", "__orbin.tsserver"}, {"args", args.dump()}});
  ASSERT_EQ(answer.size(), 1u) << answer.dump();
  EXPECT_EQ(answer[0]["extensionId"], "ts");
  Json body = Json::parse(answer[0]["result"].get<std::string>());
  EXPECT_EQ(body["request_seq"], 2);
  EXPECT_NE(body["body"]["displayString"].get<std::string>().find("const x"), std::string::npos) << body.dump();
}

TEST_F(ExtensionBridge, AnExecuteCommandAllStoppedByTheBoundLeavesNoServerBehind) {
  LogCapture logs;
  call_bound = 2500ms;
  settings.timeouts.lsp = 1000ms;
  load("ext");
  // The first call starts the silent server; its request gets no answer, so nothing is listed.
  Json waits = lsp_args("test/wait", {"--never-answer"});
  EXPECT_EQ(harness.ok("wasm_execute_command_all", {{"commandId", "__orbin.lsp"}, {"args", waits.dump()}}),
            Json::array());
  EXPECT_TRUE(logs.has(log::Level::Warn, "[wasm] execute_command error from ext: lsp: no response for test/wait"));
  pid_t pid = *server_pid("ext", "fake");
  Json stopped =
      harness.ok("wasm_execute_command_all", {{"commandId", "repeat:0:__orbin.lsp"}, {"args", waits.dump()}});
  EXPECT_EQ(stopped, Json::array());
  EXPECT_TRUE(logs.has_prefix(log::Level::Warn, "[wasm] execute_command trap from ext: "));
  EXPECT_TRUE(reaped(pid));
  EXPECT_TRUE(logs.has(log::Level::Info, "[lsp:fake] killed"));
}

}  // namespace
}  // namespace orbin::testing
