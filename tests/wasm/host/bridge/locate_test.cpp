// Where the bridge finds tsserver, its runtime and language servers, and the language ids it
// announces documents with.
#include "wasm/host/bridge/locate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "wasm/host/bridge/bridge.hpp"

namespace orbin::wasm::bridge {
namespace {

using testing::make_env;
using testing::TempDir;

// Joined by hand with "/" below, because the look-ups answer plain strings that are compared
// exactly.
constexpr const char* kScript = "node_modules/typescript/bin/tsserver";

// Writes the file and sets its execute bits; without them a look-up through PATH passes a language
// server over, as the test of the server folders shows.
std::string executable(const TempDir& tmp, const std::string& rel) {
  std::string path = tmp.write(rel, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(BridgeLocate, TsserverTakesTheFirstExistingCandidateInOrder) {
  TempDir tmp;
  BridgeSettings settings;
  // The relative entry stays in PATH throughout, but no file is made under it, so the last look-up
  // must find nothing with it present.
  settings.environment = make_env({"PATH=relative:" + tmp.at("path1") + ":" + tmp.at("path2")});
  // Three levels deep, so that the folder, its parent and its grandparent (c/d/e, c/d and c) all
  // lie inside the temporary directory.
  settings.current_dir = tmp.mkdir("c/d/e");
  settings.global_tsserver_scripts = {tmp.at("g1/tsserver"), tmp.at("g2/tsserver")};
  std::vector<std::string> folders = {tmp.mkdir("w1"), tmp.mkdir("w2")};

  // The answers for the parents keep their ".." parts: the script made in c/d is expected as
  // c/d/e/../node_modules/typescript/bin/tsserver, not in a normalized form.
  std::string cwd = tmp.at("c/d/e");
  // In priority order: the file made, and the path the look-up answers for it.
  const std::pair<std::string, std::string> candidates[] = {
      {std::string("w1/") + kScript, tmp.at("w1") + "/" + kScript},
      {std::string("w2/") + kScript, tmp.at("w2") + "/" + kScript},
      {std::string("c/d/e/") + kScript, cwd + "/" + kScript},
      {std::string("c/d/") + kScript, cwd + "/../" + kScript},
      {std::string("c/") + kScript, cwd + "/../../" + kScript},
      {"g1/tsserver", tmp.at("g1/tsserver")},
      {"g2/tsserver", tmp.at("g2/tsserver")},
      {"path1/tsserver", tmp.at("path1/tsserver")},
      {"path2/tsserver", tmp.at("path2/tsserver")},
  };
  // All nine files exist before the first look-up, so each answer proves precedence and not just
  // that a file was found.
  for (const auto& [rel, found] : candidates) executable(tmp, rel);
  // Taking each away uncovers the next.
  for (const auto& [rel, found] : candidates) {
    EXPECT_EQ(locate_tsserver(folders, settings), found) << rel;
    std::filesystem::remove(tmp.at(rel));
  }
  EXPECT_EQ(locate_tsserver(folders, settings), std::nullopt);
}

// Only an unset variable falls back to "node"; one that is set but empty is answered as the empty
// string.
TEST(BridgeLocate, TsserverRuntimeIsTheSettingEvenWhenEmpty) {
  BridgeSettings settings;
  settings.environment = make_env({});
  EXPECT_EQ(tsserver_runtime(settings), "node");
  settings.environment = make_env({"ORBIN_NODE_BINARY=/opt/node/bin/node"});
  EXPECT_EQ(tsserver_runtime(settings), "/opt/node/bin/node");
  settings.environment = make_env({"ORBIN_NODE_BINARY="});
  EXPECT_EQ(tsserver_runtime(settings), "");
}

TEST(BridgeLocate, LanguageServerFromPathThenTheServerFolders) {
  TempDir tmp;
  BridgeSettings settings;
  // An empty entry and "." come before the real folder, and neither may yield a server.
  settings.environment = make_env({"PATH=:.:" + tmp.mkdir("path")});
  settings.server_dirs = {tmp.mkdir("d1"), tmp.mkdir("d2")};
  EXPECT_EQ(locate_server("srv", settings), std::nullopt);
  // Written without execute bits: in a server folder it is enough that the file exists, unlike in
  // PATH.
  tmp.write("d2/srv", "");
  EXPECT_EQ(locate_server("srv", settings), tmp.at("d2/srv"));
  // The later folder was filled first, so this answer changes from d2 to d1 by folder order alone.
  tmp.write("d1/srv", "");
  EXPECT_EQ(locate_server("srv", settings), tmp.at("d1/srv"));
  tmp.write("path/srv", "");  // not executable: PATH passes it over
  EXPECT_EQ(locate_server("srv", settings), tmp.at("d1/srv"));
  executable(tmp, "path/srv");
  EXPECT_EQ(locate_server("srv", settings), tmp.at("path/srv"));
  // A name with a slash is the path it names.
  EXPECT_EQ(locate_server(tmp.at("d2/srv"), settings), tmp.at("d2/srv"));
  // A path that names no file finds nothing, although PATH and both server folders hold a "srv" by
  // now.
  EXPECT_EQ(locate_server(tmp.at("d3/srv"), settings), std::nullopt);
}

TEST(BridgeLocate, RelativeArgumentsExistingUnderTheBaseAreRebased) {
  TempDir tmp;
  BridgeSettings settings;
  settings.argument_base = tmp.mkdir("base");
  tmp.write("base/server.js", "");
  // A file named like a flag shows that existence under the base alone decides: "--stdio" is
  // rebased, while "--port", which has no file, stays as it is.
  tmp.write("base/--stdio", "");
  auto args = rebase_arguments({"server.js", "missing.js", "/abs/server.js", "--stdio", "--port"}, settings);
  EXPECT_EQ(args, (std::vector<std::string>{tmp.at("base/server.js"), "missing.js", "/abs/server.js",
                                            tmp.at("base/--stdio"), "--port"}));
  // With no base, arguments pass through unchanged.
  settings.argument_base.clear();
  EXPECT_EQ(rebase_arguments({"server.js"}, settings), std::vector<std::string>{"server.js"});
}

TEST(BridgeLocate, LanguageIdBySuffixFirstMatchWins) {
  // The match is case-sensitive, so "x.RS" is plaintext, and "x.jsonc" must not be taken for json.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b.rs", "rust"},    {"x.go", "go"},          {"x.py", "python"},     {"x.c", "c"},
      {"x.h", "c"},           {"x.cpp", "cpp"},        {"x.cc", "cpp"},        {"x.css", "css"},
      {"x.scss", "scss"},     {"x.less", "less"},      {"x.html", "html"},     {"x.htm", "html"},
      {"x.json", "json"},     {"x.jsonc", "jsonc"},    {"x.ts", "typescript"}, {"x.tsx", "typescript"},
      {"x.js", "javascript"}, {"x.jsx", "javascript"}, {"x.RS", "plaintext"},  {"Makefile", "plaintext"},
      {"", "plaintext"},
  };
  for (const auto& [path, id] : cases) EXPECT_EQ(language_id_for_path(path), id) << path;
}

}  // namespace
}  // namespace orbin::wasm::bridge
