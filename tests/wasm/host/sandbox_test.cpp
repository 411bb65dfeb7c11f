// The workspace sandbox: the text rules in both path forms, and containment checked again on
// a real tree with its links followed.
#include "wasm/host/sandbox.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace orbin::wasm {
namespace {

// The refusal's text, or the allowed path marked as such.
std::string refusal(const Result<std::string>& resolved) {
  return resolved ? "<allowed " + *resolved + ">" : resolved.error();
}

TEST(WorkspaceSandbox, StripsOnlyAnExactFileScheme) {
  EXPECT_EQ(strip_file_scheme("file:///home/a.ts"), "/home/a.ts");
  EXPECT_EQ(strip_file_scheme("file:///C:/a.ts"), "/C:/a.ts");
  EXPECT_EQ(strip_file_scheme("FILE:///a"), "FILE:///a");
  EXPECT_EQ(strip_file_scheme("untitled:///1"), "untitled:///1");
  EXPECT_EQ(strip_file_scheme("/plain/%2e%2e"), "/plain/%2e%2e");
}

TEST(WorkspaceSandbox, NormalisesComponentsLexically) {
  struct Case {
    PathFlavor flavor;
    const char* path;
    const char* normal;
  };
  const Case cases[] = {
      {PathFlavor::Posix, "/a/b/../c", "/a/c"},
      {PathFlavor::Posix, "/../a", "/a"},
      {PathFlavor::Posix, "../a/b", "../a/b"},
      {PathFlavor::Posix, "a/../../b", "../b"},
      {PathFlavor::Posix, "a\\b/./c//", "a/b/c"},
      {PathFlavor::Posix, "/", "/"},
      {PathFlavor::Posix, "./", ""},
      {PathFlavor::Windows, "C:\\ws\\..\\secret.txt", "C:\\secret.txt"},
      {PathFlavor::Windows, "C:/ws/./src//a.ts", "C:\\ws\\src\\a.ts"},
      {PathFlavor::Windows, "C:..\\a", "C:a"},
      {PathFlavor::Windows, "\\\\server\\share\\x\\..\\y", "\\\\server\\share\\y"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path(c.path, c.flavor), c.normal) << c.path;
}

TEST(WorkspaceSandbox, WindowsPathsAreComparedByComponentWithADriveWithoutCase) {
  const std::vector<std::string> folders = {"C:\\ws"};
  struct Case {
    const char* path;
    const char* allowed_as;  // null: refused
  };
  const Case cases[] = {
      {"C:\\ws\\src\\a.ts", "C:\\ws\\src\\a.ts"},
      {"file://C:\\ws\\src\\a.ts", "C:\\ws\\src\\a.ts"},
      {"c:\\ws\\a.ts", "c:\\ws\\a.ts"},
      {"C:\\ws", "C:\\ws"},
      {"C:\\ws2\\a.ts", nullptr},
      {"C:\\ws\\..\\secret.txt", nullptr},
      {"C:\\WS\\a.ts", nullptr},
      {"file:///C:/ws/a.ts", nullptr},
      {"ws\\a.ts", nullptr},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_workspace_path_text(c.path, folders, PathFlavor::Windows);
    if (c.allowed_as) {
      EXPECT_EQ(resolved.value_or("<refused>"), c.allowed_as) << c.path;
    } else {
      EXPECT_EQ(refusal(resolved), kOutsideWorkspace) << c.path;
    }
  }
}

class SandboxTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = dir.mkdir("ws");
    dir.write("ws/src/a.ts", "a");
    dir.write("outside/secret", "s");
    dir.symlink("../outside", "ws/out");
    dir.symlink("src", "ws/inlink");
    dir.symlink("../outside/new.txt", "ws/dangling");
    dir.symlink("ws", "wslink");
  }
  Result<std::string> resolve(const std::string& path, std::vector<std::string> folders = {}) {
    if (folders.empty()) folders = {ws};
    return resolve_workspace_path(path, folders);
  }

  testing::TempDir dir;
  std::string ws;
};

TEST_F(SandboxTree, PathsInsideTheWorkspaceAreAllowed) {
  for (std::string rel : {"ws/src/a.ts", "ws/src/../src/a.ts", "ws/inlink/a.ts", "ws/not/yet/there.txt", "ws"}) {
    auto resolved = resolve(dir.at(rel));
    ASSERT_TRUE(resolved) << rel << ": " << resolved.error();
    EXPECT_EQ(*resolved, normalize_path(dir.at(rel), PathFlavor::Posix));
  }
  EXPECT_TRUE(resolve("file://" + dir.at("ws/src/a.ts")));
  // A folder named through a link holds what lies below the link.
  EXPECT_TRUE(resolve(dir.at("wslink/src/a.ts"), {dir.at("wslink")}));
}

TEST_F(SandboxTree, PathsLeadingOutAreRefused) {
  const std::string cases[] = {
      dir.at("ws/../outside/secret"),  // climbs out
      dir.at("outside/secret"),        // another folder
      "/etc/passwd",                   // elsewhere altogether
      dir.at("ws/out/secret"),         // through a link inside the workspace
      dir.at("ws/out"),                // the link itself leads out
      dir.at("ws/dangling"),           // a link to a file not yet made outside
      "src/a.ts",                      // relative: in no folder
      dir.at("ws2"),                   // a name that only starts like the folder
  };
  for (const auto& path : cases) EXPECT_EQ(refusal(resolve(path)), kOutsideWorkspace) << path;
}

TEST_F(SandboxTree, NoFolderKnownRefusesEveryPath) {
  EXPECT_EQ(refusal(resolve_workspace_path(dir.at("ws/src/a.ts"), {})), kOutsideWorkspace);
  EXPECT_EQ(refusal(resolve_workspace_path("relative.txt", {})), kOutsideWorkspace);
}

TEST_F(SandboxTree, AnyWorkspaceFolderMayHoldWhereALinkLeads) {
  EXPECT_TRUE(resolve(dir.at("ws/out/secret"), {ws, dir.at("outside")}));
}

}  // namespace
}  // namespace orbin::wasm
