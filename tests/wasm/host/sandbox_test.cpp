// The workspace sandbox: the text rules in both path forms, and containment checked again on
// a real tree with its links followed.
#include "wasm/host/sandbox.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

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

TEST_F(SandboxTree, APathHoldingNulIsRefusedBeforeAnythingElse) {
  using namespace std::string_literals;
  for (std::string path : {dir.at("ws/src/a.ts") + "\0.bak"s, "/elsewhere\0"s}) {
    EXPECT_EQ(refusal(resolve(path)), "path must not contain NUL bytes");
    WorkspaceRoots roots;
    auto located = roots.locate(path, {ws});
    EXPECT_EQ(located ? "<allowed>" : located.error(), "path must not contain NUL bytes");
  }
}

// Resolution beneath a folder descriptor, by openat2 and by the component walk alike.
class BeneathResolution : public SandboxTree, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SandboxTree::SetUp();
    force_component_walk(GetParam());
    root = platform::UniqueFd(::open(ws.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root);
    dir.symlink("a.ts", "ws/src/to-a");
    dir.symlink("../src/a.ts", "ws/src/up-and-back");
    dir.symlink(dir.at("ws/src/a.ts"), "ws/absolute");
    dir.symlink("loop", "ws/loop");
    dir.symlink("missing-inside.txt", "ws/dangling-in");
    dir.write("ws/plain", "p");
  }
  void TearDown() override { force_component_walk(false); }
  // The content of what opens, or the errno's name for a refusal.
  std::string read(const std::string& relative, int flags = O_RDONLY) {
    auto opened = open_beneath(root.get(), relative, flags, 0644);
    if (!opened) return "errno " + std::to_string(opened.error());
    char buffer[64];
    ssize_t n = ::read(opened->get(), buffer, sizeof buffer);
    return n < 0 ? "opened" : std::string(buffer, static_cast<std::size_t>(n));
  }

  platform::UniqueFd root;
};

TEST_P(BeneathResolution, LinksInsideAreFollowedAndEveryWayOutIsRefused) {
  const std::string exdev = "errno " + std::to_string(EXDEV);
  struct Case {
    const char* relative;
    std::string answer;
  };
  const Case cases[] = {
      {"src/a.ts", "a"},
      {"inlink/a.ts", "a"},              // a link to a folder inside
      {"src/to-a", "a"},                 // a final link inside
      {"src/up-and-back", "a"},          // ".." in a link, staying inside
      {"src/../src/a.ts", "a"},          // ".." in the path, staying inside
      {"out/secret", exdev},             // a folder link leading out
      {"dangling", exdev},               // a final link leading out
      {"../outside/secret", exdev},      // climbing out by name
      {"src/../../ws/src/a.ts", exdev},  // out and back in is still out
      {"absolute", exdev},               // absolute links are refused even when they lead inside
      {"loop", "errno " + std::to_string(ELOOP)},
      {"missing", "errno " + std::to_string(ENOENT)},
      {"plain/x", "errno " + std::to_string(ENOTDIR)},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.relative), c.answer) << c.relative;
  // The folder itself, and a link to it.
  auto self = open_beneath(root.get(), "", O_PATH | O_DIRECTORY);
  EXPECT_TRUE(self);
  EXPECT_TRUE(open_beneath(root.get(), "src/..", O_PATH | O_DIRECTORY));
}

TEST_P(BeneathResolution, CreatingThroughALinkStaysInside) {
  EXPECT_EQ(read("dangling", O_WRONLY | O_CREAT), "errno " + std::to_string(EXDEV));
  EXPECT_FALSE(std::filesystem::exists(dir.at("outside/new.txt")));
  EXPECT_EQ(read("dangling-in", O_WRONLY | O_CREAT), "opened");
  EXPECT_TRUE(std::filesystem::exists(dir.at("ws/missing-inside.txt")));
  // O_PATH opens what a final link leads to, as the kernel's own resolution does.
  auto path = open_beneath(root.get(), "src/to-a", O_PATH);
  ASSERT_TRUE(path);
  struct stat st {};
  ASSERT_EQ(::fstat(path->get(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(Resolvers, BeneathResolution, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

}  // namespace
}  // namespace orbin::wasm
