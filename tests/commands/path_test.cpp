/*
 * Pins the exact text the path functions answer under two syntaxes, Windows and POSIX, mostly by
 * tables: a row holds an input and its expected text, and a loop feeds the rows to one function.
 * Some functions rebuild a path with the syntax's own separator while others keep the caller's
 * spelling, so the slashes in the expected strings are part of the contract. The direct tests
 * touch no disk. Later tests reach the functions by command name with JSON arguments, and the last
 * one reads real files and a pipe.
 */
#include "commands/path.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/harness.hpp"
#include "support/temp_dir.hpp"

namespace orbin {
namespace {

using paths::posix_syntax;
using paths::windows_syntax;

// `dir` is cut from the input as written, while `normalized` is rebuilt: "a/./b/../c" keeps the
// dir "a/./b/.." but normalises to "a\c" under Windows rules.
struct ParseCase {
  const char* path;
  const char* dir;
  const char* base;
  // Holds no dot and starts after the last one, so "archive.tar.gz" gives "gz". A dot that only
  // opens the name starts no extension: ".bashrc" has an empty one and is its own name.
  const char* ext;
  const char* name;
  bool is_absolute;
  const char* normalized;
};

// Checks with EXPECT rather than ASSERT, so one wrong field does not hide the others, and prints
// the path because the failing line is the same for every row.
void expect_parse(const paths::PathSyntax& syntax, const ParseCase& c) {
  PathInfo info = parse_path(syntax, c.path);
  EXPECT_EQ(info.dir, c.dir) << c.path;
  EXPECT_EQ(info.base, c.base) << c.path;
  EXPECT_EQ(info.ext, c.ext) << c.path;
  EXPECT_EQ(info.name, c.name) << c.path;
  EXPECT_EQ(info.is_absolute, c.is_absolute) << c.path;
  EXPECT_EQ(info.normalized, c.normalized) << c.path;
}

// An absolute path needs both a prefix and a root here: "C:x" has a drive but no root and "\x" a
// root but no drive, so both are relative. A share or device prefix counts as rooted by itself,
// which is why "\\.\COM1" gains a trailing backslash when normalised.
TEST(ParsePath, WindowsSyntax) {
  const ParseCase cases[] = {
      {"C:/proj/src/main.rs", "C:/proj/src", "main.rs", "rs", "main", true, "C:\\proj\\src\\main.rs"},
      {"a/./b/../c", "a/./b/..", "c", "", "c", false, "a\\c"},
      {"C:/x/..", "C:/x", "", "", "", true, "C:\\"},
      // `..` never climbs over the root (the drive and root stay).
      {"C:/..", "C:/", "", "", "", true, "C:\\"},
      {".", "", "", "", "", false, ""},
      {".bashrc", "", ".bashrc", "", ".bashrc", false, ".bashrc"},
      {"archive.tar.gz", "", "archive.tar.gz", "gz", "archive.tar", false, "archive.tar.gz"},
      {"file.", "", "file.", "", "file", false, "file."},
      {"..hidden", "", "..hidden", "hidden", ".", false, "..hidden"},
      {"a/..", "a", "", "", "", false, ""},
      {"\\x", "\\", "x", "", "x", false, "\\x"},
      {"C:x", "C:", "x", "", "x", false, "C:x"},
      {"\\\\server\\share\\a", "\\\\server\\share\\", "a", "", "a", true, "\\\\server\\share\\a"},
      {"C:/a", "C:/", "a", "", "a", true, "C:\\a"},
      {"C:", "", "", "", "", false, "C:"},
      {"C:/", "", "", "", "", true, "C:\\"},
      {"", "", "", "", "", false, ""},
      {"a/.", "", "a", "", "a", false, "a"},
      {"./a", ".", "a", "", "a", false, "a"},
      {"a//b/", "a", "b", "", "b", false, "a\\b"},
      // A `..` with nothing to remove is kept, so a relative path keeps the levels it climbs.
      {"..", "", "", "", "", false, ".."},
      {"a/../..", "a/..", "", "", "", false, ".."},
      {"C:..", "C:", "", "", "", false, "C:.."},
      {"\\\\?\\C:\\x\\y.txt", "\\\\?\\C:\\x", "y.txt", "txt", "y", true, "\\\\?\\C:\\x\\y.txt"},
      {"\\\\.\\COM1", "", "", "", "", true, "\\\\.\\COM1\\"},
  };
  for (const auto& c : cases) expect_parse(windows_syntax(), c);
}

// Backslashes and drive letters are plain characters here: "a\b" is one file name, and "C:/x" is a
// relative path whose folder is called "C:".
TEST(ParsePath, PosixSyntax) {
  const ParseCase cases[] = {
      {"/proj/src/main.rs", "/proj/src", "main.rs", "rs", "main", true, "/proj/src/main.rs"},
      {"a/./b/../c", "a/./b/..", "c", "", "c", false, "a/c"},
      {"/x/..", "/x", "", "", "", true, "/"},
      {"/..", "/", "", "", "", true, "/"},
      {"/", "", "", "", "", true, "/"},
      {"/a", "/", "a", "", "a", true, "/a"},
      {"a\\b", "", "a\\b", "", "a\\b", false, "a\\b"},
      {"C:/x", "C:", "x", "", "x", false, "C:/x"},
      {"//a//b//", "//a", "b", "", "b", true, "/a/b"},
      {"../../a", "../..", "a", "", "a", false, "../../a"},
      {"./", "", "", "", "", false, ""},
  };
  for (const auto& c : cases) expect_parse(posix_syntax(), c);
}

// Joining adds separators but does not normalise: "C:/a" and "b" give "C:/a\b". An empty segment
// adds a trailing separator, unless one is already there or the base is empty or a bare drive.
TEST(JoinPaths, Rules) {
  struct Case {
    const paths::PathSyntax& syntax;
    const char* base;
    // Applied left to right. An absolute segment discards what came before, so "C:/a" with "D:/x"
    // and "y" gives "D:/x\y"; a Windows segment with only a root keeps the drive, so "C:/a/b" with
    // "\x" gives "C:\x".
    std::vector<std::string> segments;
    const char* joined;
  };
  const Case cases[] = {
      {windows_syntax(), "C:/a", {"b", "c"}, "C:/a\\b\\c"},
      {windows_syntax(), "C:/a", {"D:/x", "y"}, "D:/x\\y"},
      {windows_syntax(), "C:/a/b", {"\\x"}, "C:\\x"},
      {windows_syntax(), "C:", {"x"}, "C:x"},
      {windows_syntax(), "C:/a", {""}, "C:/a\\"},
      {windows_syntax(), "C:/a/", {""}, "C:/a/"},
      {windows_syntax(), "C:", {""}, "C:"},
      {windows_syntax(), "", {""}, ""},
      {windows_syntax(), "a", {}, "a"},
      {windows_syntax(), "a", {"\\\\srv\\share", "x"}, "\\\\srv\\share\\x"},
      {posix_syntax(), "/a", {"b", "c"}, "/a/b/c"},
      {posix_syntax(), "/a", {"/x", "y"}, "/x/y"},
      {posix_syntax(), "a/", {"b"}, "a/b"},
      {posix_syntax(), "a", {""}, "a/"},
      {posix_syntax(), "a", {"C:"}, "a/C:"},
      {posix_syntax(), "", {"b"}, "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_paths(c.syntax, c.base, c.segments), c.joined) << c.base;
}

// The answer climbs once for each base component past the shared start, then descends into the
// target: from "C:/a/b/c" to "C:/a/x" two components remain, giving "..\..\x". A `..` left over in
// the base cannot be climbed back, so "a/../b" to "a/c" fails, as does an absolute base with a
// relative target.
TEST(RelativePath, Rules) {
  struct Case {
    const paths::PathSyntax& syntax;
    const char* base;
    const char* target;
    const char* relative;  // null: "Failed to compute relative path"
  };
  const Case cases[] = {
      {windows_syntax(), "C:/a/b", "C:/a/b/c/d", "c\\d"},
      {windows_syntax(), "C:/a/b/c", "C:/a/x", "..\\..\\x"},
      {windows_syntax(), "C:/a/b", "C:/a/b", ""},
      {windows_syntax(), "C:/a/b", "C:/a", ".."},
      {windows_syntax(), "C:/a", "b", nullptr},
      {windows_syntax(), "a", "C:/b", "C:/b"},
      {windows_syntax(), "a/../b", "a/c", nullptr},
      {windows_syntax(), "C:/a", "D:/b", "D:\\b"},
      {windows_syntax(), "c:/a/b", "C:/a/c", "..\\c"},
      // A leading `.` is the starting folder itself.
      {windows_syntax(), "./a", "b/c", "..\\b\\c"},
      {windows_syntax(), ".", "b", "b"},
      {posix_syntax(), "/a/b", "/a/b/c/d", "c/d"},
      {posix_syntax(), "/a/b/c", "/a/x", "../../x"},
      {posix_syntax(), "/a/b", "/a/b", ""},
      {posix_syntax(), "/a", "b", nullptr},
      {posix_syntax(), "a", "/b", "/b"},
      {posix_syntax(), "a/../b", "a/c", nullptr},
      {posix_syntax(), "a/b", "c", "../../c"},
      {posix_syntax(), "/", "/x", "x"},
  };
  for (const auto& c : cases) {
    auto r = relative_path(c.syntax, c.base, c.target);
    // The presence check must come first in both branches, because reading the value or the error
    // of the wrong state is not valid. The `*r` in the failure message is evaluated only when
    // there is an unexpected value to print.
    if (c.relative) {
      ASSERT_TRUE(r) << c.base << " " << c.target;
      EXPECT_EQ(*r, c.relative) << c.base << " " << c.target;
    } else {
      ASSERT_FALSE(r) << c.base << " " << c.target << " -> " << *r;
      EXPECT_EQ(r.error(), "Failed to compute relative path");
    }
  }
}

// Several paths give their shared leading components in the first path's spelling: "c:/a" and
// "C:/a/b" give "c:\a", as drive letters match in either case. A single path comes back untouched,
// even with `..` and trailing slashes.
TEST(CommonParent, Rules) {
  struct Case {
    const paths::PathSyntax& syntax;
    std::vector<std::string> paths;
    const char* common;
  };
  const Case cases[] = {
      {windows_syntax(), {"C:/a/b/c", "C:/a/b/d"}, "C:\\a\\b"},
      {windows_syntax(), {"C:/a", "D:/a"}, ""},
      {windows_syntax(), {"c:/a", "C:/a/b"}, "c:\\a"},
      {windows_syntax(), {"C:/x/../y//"}, "C:/x/../y//"},
      {windows_syntax(), {"a/b", "a/b"}, "a\\b"},
      {windows_syntax(), {"a/b/c", "a/b/d", "a/x"}, "a"},
      {windows_syntax(), {"a", "b", "a"}, ""},
      {posix_syntax(), {"/a/b/c", "/a/b/d"}, "/a/b"},
      {posix_syntax(), {"/a", "/b"}, "/"},
      {posix_syntax(), {"/A/b", "/a/b"}, "/"},
      {posix_syntax(), {"x/y", "/x/y"}, ""},
  };
  for (const auto& c : cases) {
    auto r = common_parent(c.syntax, c.paths);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.common) << c.paths.front();
  }
  // Having no paths is an error, whereas paths with nothing in common succeed with an empty
  // string.
  EXPECT_EQ(common_parent(posix_syntax(), {}).error(), "No paths provided");
}

// Only the last component's extension counts, in either ASCII case. "Dockerfile" has no dot and
// "dir.md/x" has its dot in a folder, so both are unknown.
TEST(ExtCategory, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"MAIN.TS", "javascript"}, {"x.Dockerfile", "docker"}, {"Dockerfile", "unknown"}, {".bashrc", "unknown"},
      {"a/b.rs", "rust"},        {"x.PS1", "powershell"},    {"y.yml", "yaml"},         {"z.c", "cpp"},
      {"w.svelte", "svelte"},    {"file.", "unknown"},       {"dir.md/x", "unknown"},   {"x.MarkDown", "markdown"},
      {"t.\xC3\x89", "unknown"},
  };
  for (const auto& [path, category] : cases) EXPECT_EQ(ext_category(posix_syntax(), path), category) << path;
  EXPECT_EQ(ext_category(windows_syntax(), "C:\\x\\y.Bat"), "batch");
}

TEST(PathCommands, AnswersThroughTheDispatcher) {
  testing::CommandHarness run;
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(run.ok("parse_path", {{"path", "/a/b.txt"}}).dump(),
            R"({"dir":"/a","base":"b.txt","ext":"txt","name":"b","is_absolute":true,"normalized":"/a/b.txt"})");
  EXPECT_EQ(run.ok("join_paths", {{"base", "/a"}, {"segments", {"b", "c"}}}), "/a/b/c");
  EXPECT_EQ(run.ok("relative_path", {{"base", "/a"}, {"target", "/a/b"}}), "b");
  EXPECT_EQ(run.err("relative_path", {{"base", "/a"}, {"target", "b"}}), "Failed to compute relative path");
  EXPECT_EQ(run.ok("ext_category", {{"path", "x.JSON"}}), "json");
  EXPECT_EQ(run.ok("common_parent", {{"paths", {"/a/b", "/a/c"}}}), "/a");
  EXPECT_EQ(run.err("common_parent", {{"paths", Json::array()}}), "No paths provided");
}

// Matching is case-sensitive, but either slash matches the other. `*` also crosses folders, `?`
// takes one character even when it is two bytes, and only `!` negates a set, so "[^a]" accepts
// "^". An unclosed set answers false instead of failing.
TEST(GlobMatch, TheDialectThroughTheCommand) {
  testing::CommandHarness run;
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"*.rs", "src/main.rs", true},
      {"*.rs", "main.RS", false},
      {"src/*.rs", "src\\main.rs", true},
      {"src\\*.rs", "src/main.rs", true},
      {"[abc", "a", false},
      {"***", "abc", false},
      {"a**/b", "ab/b", false},
      {"**/x.txt", "x.txt", true},
      {"**/x.txt", "a/b/x.txt", true},
      {"a/**", "a/b/c", true},
      {"?.txt", "\xC3\xA9.txt", true},
      {"[!a]", "b", true},
      {"[]]", "]", true},
      {"[^a]", "^", true},
      {"[a-c]", "b", true},
      {"*", ".hidden", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run.ok("glob_match", {{"pattern", c.pattern}, {"path", c.path}}), c.matches)
        << c.pattern << " " << c.path;
}

TEST(IsBinaryFile, LooksAtTheFirst8192Bytes) {
  testing::TempDir tmp;
  testing::CommandHarness run;
  std::string at_8191(8191, 'a');
  // Puts the NUL at index 8191, the last byte looked at. The next string has it at index 8192, one
  // past the window, and so counts as text.
  at_8191 += '\0';
  std::string at_8192(8192, 'a');
  at_8192 += '\0';
  EXPECT_EQ(run.ok("is_binary_file", {{"path", tmp.write("a", at_8191)}}), true);
  EXPECT_EQ(run.ok("is_binary_file", {{"path", tmp.write("b", at_8192)}}), false);
  EXPECT_EQ(run.ok("is_binary_file", {{"path", tmp.write("c", "")}}), false);
  // The explicit length keeps the NUL; built from the bare literal, the string would be empty.
  EXPECT_EQ(run.ok("is_binary_file", {{"path", tmp.write("d", std::string("\0", 1))}}), true);
  EXPECT_EQ(run.err("is_binary_file", {{"path", tmp.at("missing")}}),
            "Failed to read file: No such file or directory (os error 2)");
  EXPECT_EQ(run.err("is_binary_file", {{"path", tmp.path().string()}}),
            "Failed to read file: Is a directory (os error 21)");
  // A pipe delivers its bytes in short reads; the NUL behind them still counts.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The command takes only a path, and Linux offers an open descriptor as one under /proc/self/fd.
  std::string fifo_path = "/proc/self/fd/" + std::to_string(fds[0]);
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  // The delay lets a first read return just "abc", so a reader that stops after one short read
  // would miss the NUL. Closing the write end then signals the end of data; without it a reader
  // wanting more bytes would wait forever.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)!::write(fds[1], "\0x", 2);
    ::close(fds[1]);
  });
  EXPECT_EQ(run.ok("is_binary_file", {{"path", fifo_path}}), true);
  // The thread uses `fds` by reference, and destroying a thread that was not joined ends the
  // program.
  late.join();
  ::close(fds[0]);
}

}  // namespace
}  // namespace orbin
