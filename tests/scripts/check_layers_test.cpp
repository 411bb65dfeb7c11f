// scripts/check-layers against a small tree of its own, and against the checkout itself.
#include <gtest/gtest.h>

#include <string>

#include "platform/process.hpp"
#include "support/build_paths.hpp"
#include "support/temp_dir.hpp"

namespace orbin {
namespace {

struct CheckRun {
  int code = -1;
  std::string out;
};

CheckRun check_layers(const std::string& root) {
  platform::SpawnSpec spec;
  spec.program = "python3";
  spec.args = {std::string(build_paths::source_dir) + "/scripts/check-layers", "--root", root};
  auto spawned = platform::spawn(spec);
  EXPECT_TRUE(spawned) << spawned.error();
  if (!spawned) return {};
  auto captured = platform::capture(*spawned);
  EXPECT_TRUE(captured) << captured.error();
  if (!captured) return {};
  return {captured->status->code, captured->out};
}

TEST(CheckLayers, TheCheckoutKeepsItsLayers) {
  auto run = check_layers(build_paths::source_dir);
  EXPECT_EQ(run.code, 0) << run.out;
}

// A table of four layers: platform and codecs over core, commands over platform and codecs.
constexpr const char* kSmallTable = R"({"layers": [
  {"target": "orbin_core", "folders": ["core"], "uses": []},
  {"target": "orbin_platform", "folders": ["platform"], "uses": ["orbin_core"]},
  {"target": "orbin_codecs", "folders": ["codecs"], "uses": ["orbin_core"]},
  {"target": "orbin_commands", "folders": ["commands"], "uses": ["orbin_platform", "orbin_codecs"]}
]})";

// The table and one header in each of its three lowest layers, each including only what it may.
void write_small_layers(testing::TempDir& root) {
  root.write("cmake/layers.json", kSmallTable);
  root.write("src/core/result.hpp", "#pragma once\n");
  root.write("src/platform/fd.hpp", "#pragma once\n#include \"core/result.hpp\"\n");
  root.write("src/codecs/gzip.hpp", "#pragma once\n#include \"core/result.hpp\"\n");
}

TEST(CheckLayers, RefusesAnIncludeUpTheLayersBetweenCommandModulesOrOutsideTheTable) {
  testing::TempDir root;
  write_small_layers(root);
  root.write("src/core/dispatch.cpp", "#include \"core/result.hpp\"\n\n#include \"platform/fd.hpp\"\n");
  root.write("src/commands/fs.hpp", "#pragma once\n#include \"codecs/gzip.hpp\"\n");
  root.write("src/commands/git/runner.cpp", "#include \"commands/fs.hpp\"\n#include \"platform/fd.hpp\"\n");
  root.write("src/commands/modules.cpp", "#include \"commands/fs.hpp\"\n");
  root.write("src/main.cpp", "#include \"commands/fs.hpp\"\n");

  auto run = check_layers(root.str());
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out,
            "src/commands/git/runner.cpp:1: command module git includes \"commands/fs.hpp\" of module fs\n"
            "src/core/dispatch.cpp:3: orbin_core includes \"platform/fd.hpp\" of orbin_platform, a layer it does "
            "not use\n");

  // A folder the table does not name is no layer at all.
  root.write("src/gadgets/thing.cpp", "#include \"core/result.hpp\"\n");
  EXPECT_NE(check_layers(root.str()).out.find("src/gadgets is in no layer"), std::string::npos);
}

TEST(CheckLayers, RefusesARowThatNamesALayerItsFoldersNeverInclude) {
  testing::TempDir root;
  write_small_layers(root);
  // Reaching core through platform is enough for commands; codecs it names but never includes.
  root.write("src/commands/fs.cpp", "#include \"core/result.hpp\"\n#include \"platform/fd.hpp\"\n");

  auto run = check_layers(root.str());
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "cmake/layers.json:5: orbin_commands uses orbin_codecs, which no file of src/commands includes\n");

  root.write("src/commands/zip.cpp", "#include \"codecs/gzip.hpp\"\n");
  run = check_layers(root.str());
  EXPECT_EQ(run.code, 0) << run.out;
}

}  // namespace
}  // namespace orbin
