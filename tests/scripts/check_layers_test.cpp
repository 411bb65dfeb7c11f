// scripts/check-layers against a small tree of its own, and against the checkout itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/process.hpp"
#include "support/build_paths.hpp"
#include "support/temp_dir.hpp"

namespace orbin {
namespace {

namespace fs = std::filesystem;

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

TEST(CheckLayers, RefusesAnIncludeUpTheLayersAndBetweenCommandModules) {
  testing::TempDir root;
  fs::create_directories(root.path() / "cmake");
  fs::copy_file(fs::path(build_paths::source_dir) / "cmake/layers.json", root.path() / "cmake/layers.json");
  root.write("src/core/result.hpp", "#pragma once\n");
  root.write("src/platform/fd.hpp", "#pragma once\n#include \"core/result.hpp\"\n");
  root.write("src/core/dispatch.cpp", "#include \"core/result.hpp\"\n\n#include \"platform/fd.hpp\"\n");
  root.write("src/commands/fs.hpp", "#pragma once\n");
  root.write("src/commands/child_table.hpp", "#pragma once\n");
  root.write("src/commands/git/runner.cpp",
             "#include \"commands/child_table.hpp\"\n#include \"commands/fs.hpp\"\n#include \"platform/fd.hpp\"\n");
  root.write("src/commands/modules.cpp", "#include \"commands/fs.hpp\"\n");
  root.write("src/main.cpp", "#include \"commands/fs.hpp\"\n");

  auto run = check_layers(root.str());
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out,
            "src/commands/git/runner.cpp:2: command module git includes \"commands/fs.hpp\" of module fs\n"
            "src/core/dispatch.cpp:3: orbin_core includes \"platform/fd.hpp\" of orbin_platform, a layer it does "
            "not use\n");

  // A folder the table does not name is no layer at all.
  root.write("src/gadgets/thing.cpp", "#include \"core/result.hpp\"\n");
  EXPECT_NE(check_layers(root.str()).out.find("src/gadgets is in no layer"), std::string::npos);
}

}  // namespace
}  // namespace orbin
