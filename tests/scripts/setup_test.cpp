// The set-up's query of Rust's native libraries against a device node beside its work: the
// query must write only into a folder of its own, never rename over a path it is handed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <string>

#include "platform/process.hpp"
#include "support/build_paths.hpp"
#include "support/temp_dir.hpp"

namespace orbin {
namespace {

namespace fs = std::filesystem;

bool is_null_device(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

TEST(SetupScripts, NativeLibraryQueryLeavesDeviceNodesAlone) {
  testing::TempDir root;
  auto work = root.mkdir("tmp");
  auto node = root.at("tmp/null");
  if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "cannot make a device node here";

  platform::SpawnSpec spec;
  spec.program = "bash";
  spec.args = {"-c", "source \"$1\" && rust_native_static_libs", "query",
               std::string(build_paths::source_dir) + "/scripts/lib/rust-native-libs.sh"};
  spec.env = {{"TMPDIR", work}};
  spec.cwd = work;
  auto spawned = platform::spawn(spec);
  ASSERT_TRUE(spawned) << spawned.error();
  auto captured = platform::capture(*spawned);
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(captured->status->code, 0) << captured->err;
  EXPECT_NE(captured->out.find("-lc"), std::string::npos) << captured->out;

  EXPECT_TRUE(is_null_device(node));
  EXPECT_TRUE(is_null_device("/dev/null"));
  // Its work folder is gone again: only the node is left where it worked.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(work)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"null"});
}

}  // namespace
}  // namespace orbin
