#pragma once
// Test support for the bridge: a workspace, a log file for the fake servers and settings whose
// look-ups reach only folders under one temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "platform/process.hpp"
#include "support/build_paths.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "wasm/host/bridge/bridge.hpp"

namespace orbin::testing {

inline std::string fixture_script(const std::string& name) {
  return std::string(build_paths::source_dir) + "/tests/wasm/fixtures/" + name;
}

// The Node.js runtime of this machine, or empty.
inline std::string node_binary() {
  return platform::find_in_path_list("node", platform::Environment::startup().get("PATH").value_or("")).value_or("");
}

// Gone for good: neither running nor left as a zombie.
inline bool reaped(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

inline std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class BridgeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    node = node_binary();
    if (node.empty()) GTEST_SKIP() << "no Node.js runtime";
    workspace = tmp.mkdir("ws");
    folders = {workspace};
    log_file = tmp.at("received.log");
    settings.environment = make_env({"PATH=" + tmp.mkdir("bin"), "ORBIN_NODE_BINARY=" + node});
    settings.current_dir = tmp.mkdir("cwd/a/b");
    settings.global_tsserver_scripts = {};
    settings.server_dirs = {};
    settings.argument_base = tmp.mkdir("base");
  }

  wasm::bridge::Bridge& bridge() {
    if (!bridge_) bridge_ = std::make_unique<wasm::bridge::Bridge>(settings);
    return *bridge_;
  }
  // Ends the bridge as the end of its host state does.
  void end_bridge() { bridge_.reset(); }

  wasm::bridge::BridgeContext context() {
    return {[this](const std::string& uri) -> std::optional<wasm::bridge::DocumentView> {
              auto found = documents.find(uri);
              if (found == documents.end()) return std::nullopt;
              return wasm::bridge::DocumentView{found->second.first, found->second.second};
            },
            folders, roots};
  }

  Result<std::string> run(std::string_view id, const Json& args) {
    return bridge().execute_command(id, args.dump(), context());
  }

  // For the real TypeScript server: anything it might fetch with npm stays offline, and what
  // it keeps stays under the test's folder.
  void keep_npm_offline() {
    settings.environment.set("HOME", tmp.mkdir("home"));
    settings.environment.set("npm_config_offline", "true");
  }

  // The messages a fake server received, parsed.
  std::vector<Json> received() const {
    std::vector<Json> out;
    for (const auto& line : read_lines(log_file)) out.push_back(Json::parse(line));
    return out;
  }

  TempDir tmp;
  std::string node, workspace, log_file;
  std::vector<std::string> folders;
  std::map<std::string, std::pair<std::string, std::string>> documents;  // uri -> text, language id
  wasm::WorkspaceRoots roots;
  wasm::bridge::BridgeSettings settings;

 private:
  std::unique_ptr<wasm::bridge::Bridge> bridge_;
};

}  // namespace orbin::testing
