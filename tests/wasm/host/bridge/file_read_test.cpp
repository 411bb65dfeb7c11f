// The bridge's own reads of the disk, as a real extension reaches them: a FIFO, a socket or a
// device named by a request reads as an unreadable file at once instead of blocking the
// runtime's lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>

#include "support/bridge_fixture.hpp"
#include "support/loaded_extension.hpp"
#include "wasm/mirror.hpp"
#include "wasm/runtime.hpp"

namespace orbin::testing {
namespace {

using namespace std::chrono_literals;

class BridgeFileRead : public BridgeFixture {
 protected:
  void SetUp() override {
    BridgeFixture::SetUp();
    if (node.empty()) return;
    tsserver_log = tmp.at("tsserver.log");
    settings.environment.set("FAKE_TSSERVER_LOG", tsserver_log);
    std::string script = workspace + "/node_modules/typescript/bin/tsserver";
    std::filesystem::create_directories(std::filesystem::path(script).parent_path());
    std::filesystem::copy_file(fixture_script("fake_tsserver.js"), script);
    wasm::HostSettings host;
    host.bridge = settings;
    auto created = WasmExtensionRuntime::create(wasm::kExtensionCallBound, std::move(host));
    ASSERT_TRUE(created) << created.error();
    runtime = *created;
    runtime->locked([&](WasmExtensionRuntime::Tables& t) { t.workspace_folders = folders; });
    auto loaded = runtime->load_extension(wasm::fixture_manifest("bridge"));
    ASSERT_TRUE(loaded) << loaded.error();
  }
  void TearDown() override {
    if (runtime) runtime->unload_extension("bridge");
  }

  // The extension's execute-command, bounded by a watchdog: a call still running after 10 s
  // has the FIFO opened both ways, which ends any open waiting on it, and answers "hung".
  std::string call(const std::string& command, const Json& args) {
    auto running = std::async(std::launch::async, [&]() -> std::string {
      return runtime->locked([&](WasmExtensionRuntime::Tables& t) -> std::string {
        auto& extension = t.extensions.at("bridge");
        auto answer = wasm::call_execute_command(extension.bindings, extension.context(), command, args.dump());
        if (!answer) return "call failure: " + answer.error().message;
        return *answer ? **answer : "error: " + answer->error();
      });
    });
    if (running.wait_for(10s) == std::future_status::ready) return running.get();
    platform::UniqueFd unblock(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    running.wait();
    return "hung";
  }
  Json lsp_args(const std::string& uri) {
    return Json{{"server", "fake"},
                {"method", "test/echo"},
                {"cmd", node},
                {"args", Json::array({fixture_script("fake_language_server.js"), "--log", log_file})},
                {"params", {{"textDocument", {{"uri", uri}, {"languageId", "plaintext"}}}}}};
  }

  static Json quickinfo(const std::string& file) {
    return Json{{"command", "quickinfo"}, {"arguments", {{"file", file}, {"line", 1}, {"offset", 1}}}};
  }

  std::shared_ptr<WasmExtensionRuntime> runtime;
  std::string fifo, tsserver_log;
};

TEST_F(BridgeFileRead, FifosSocketsAndDevicesReadAsEmptyAtOnce) {
  fifo = tmp.at("ws/fifo.ts");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  platform::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", tmp.at("ws/sock.ts").c_str());
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string files[] = {fifo, tmp.at("ws/sock.ts"), "/dev/zero"};

  for (const auto& file : files) {
    std::string answer = call("__orbin.lsp", lsp_args("file://" + file));
    ASSERT_NE(answer, "hung") << file;
    EXPECT_EQ(Json::parse(answer)["result"]["method"], "test/echo") << answer;
    answer = call("__orbin.tsserver", quickinfo(file));
    ASSERT_NE(answer, "hung") << file;
    EXPECT_EQ(Json::parse(answer)["type"], "response") << answer;
  }
  // Every announcement went out with an empty text.
  std::vector<std::string> announced;
  std::vector<Json> messages = received();
  for (const auto& line : read_lines(tsserver_log)) messages.push_back(Json::parse(line));
  for (auto& message : messages) {
    if (message.value("method", "") == "textDocument/didOpen") {
      EXPECT_EQ(message["params"]["textDocument"]["text"], "");
      announced.push_back(message["params"]["textDocument"]["uri"]);
    }
    if (message.value("command", "") == "open") {
      EXPECT_EQ(message["arguments"]["fileContent"], "");
      announced.push_back(message["arguments"]["file"]);
    }
  }
  EXPECT_EQ(announced.size(), 2 * std::size(files));
}

// A server hears only what the extension could read itself: a mirrored document wherever it
// lies, and a file of the workspace, through a link inside it too; a file outside, named
// directly, through ".." or through a link leading out, is announced as empty.
TEST_F(BridgeFileRead, AServerIsHandedOnlyTextTheExtensionMayRead) {
  std::string outside = tmp.write("outside/secret.ts", "secret");
  std::string inside = tmp.write("ws/inside.ts", "inside");
  std::filesystem::create_symlink(outside, tmp.at("ws/leads-out.ts"));
  std::filesystem::create_symlink("inside.ts", tmp.at("ws/stays-in.ts"));
  std::string mirrored = tmp.at("outside/mirrored.ts");
  wasm::sync_document(*runtime, "file://" + mirrored, "typescript", "mirrored");
  const std::pair<std::string, std::string> cases[] = {
      {outside, ""},      {workspace + "/../outside/secret.ts", ""}, {tmp.at("ws/leads-out.ts"), ""},
      {inside, "inside"}, {tmp.at("ws/stays-in.ts"), "inside"},      {mirrored, "mirrored"},
  };
  for (const auto& [file, text] : cases) {
    std::string answer = call("__orbin.lsp", lsp_args("file://" + file));
    EXPECT_EQ(Json::parse(answer)["result"]["method"], "test/echo") << file << ": " << answer;
    answer = call("__orbin.tsserver", quickinfo(file));
    EXPECT_EQ(Json::parse(answer)["type"], "response") << file << ": " << answer;
  }
  std::map<std::string, std::string> by_didopen, by_open;
  for (auto& message : received())
    if (message.value("method", "") == "textDocument/didOpen")
      by_didopen[message["params"]["textDocument"]["uri"]] = message["params"]["textDocument"]["text"];
  for (const auto& line : read_lines(tsserver_log)) {
    Json message = Json::parse(line);
    if (message["command"] == "open") by_open[message["arguments"]["file"]] = message["arguments"]["fileContent"];
  }
  for (const auto& [file, text] : cases) {
    EXPECT_EQ(by_didopen.at("file://" + file), text) << file;
    EXPECT_EQ(by_open.at(file), text) << file;
  }
}

}  // namespace
}  // namespace orbin::testing
