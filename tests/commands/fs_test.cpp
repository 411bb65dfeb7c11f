/*
 * These tests run the file-system commands against a fresh temporary folder and check both the
 * result on disk and the exact answer or error text. Paths are validated first, then the operation
 * runs, and a failure names the path and carries the system's own message and error number. Much
 * of the setup concerns links, permissions and leftover files, where a simple implementation could
 * touch the wrong file. The final test sends a sequence of calls through the command-line tool to
 * check the answer shapes from end to end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/answer.hpp"
#include "support/harness.hpp"
#include "support/invoke.hpp"
#include "support/temp_dir.hpp"
#include "text/path_check.hpp"

namespace orbin {
namespace {

namespace fs = std::filesystem;
using testing::CommandHarness;
using testing::TempDir;

// Reads in binary mode so the bytes can be compared exactly. A file that cannot be opened gives an
// empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr const char* kParentMessage = "path must not contain parent directory references (..)";

TEST(ValidatePath, RefusesEmptyThenNulThenParentComponents) {
  struct Case {
    std::string path;
    const char* error;  // null: accepted
  };
  // The NUL cases give their length explicitly, since a plain literal would be cut at the first
  // NUL. The first of them also holds a ".." component and still reports the NUL, which fixes the
  // order of the checks. A parent reference is a whole component between slashes of either kind,
  // so "x\..\" is refused while "a..b", "..." and "x/..y/z" pass.
  const Case cases[] = {
      {"", "path must not be empty"},
      {std::string("a\0/../b", 7), "path must not contain NUL bytes"},
      {std::string("\0", 1), "path must not contain NUL bytes"},
      {"..", kParentMessage},
      {"../x", kParentMessage},
      {"x/../y", kParentMessage},
      {"x\\..\\", kParentMessage},
      {"x/../", kParentMessage},
      {"C:/x/..", kParentMessage},
      {"C:\\x\\..", kParentMessage},
      {"/..", kParentMessage},
      {"a..b", nullptr},
      {"a..b.txt", nullptr},
      {"...", nullptr},
      {"./x", nullptr},
      {".", nullptr},
      {"C:/x/./y", nullptr},
      {"\\\\server\\share\\x", nullptr},
      {"/abs/path", nullptr},
      {"x/..y/z", nullptr},
  };
  for (const auto& c : cases) {
    auto r = validate_path(c.path);
    if (c.error) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), c.error) << c.path;
    } else {
      // The error is read only when the check fails, since the streamed part of the macro is not
      // evaluated on success. An accepted path holds no error to read.
      EXPECT_TRUE(r) << c.path << ": " << r.error();
    }
  }
}

// Each test gets its own command harness and temporary folder, so no files carry over from one
// test to another.
class FsCommands : public ::testing::Test {
 protected:
  CommandHarness run;
  TempDir tmp;
};

TEST_F(FsCommands, EveryCommandValidatesItsPaths) {
  // The other arguments are complete and valid, so the path is the only thing a command can object
  // to.
  const std::pair<const char*, Json> calls[] = {
      {"read_file", {}},
      {"read_file_bytes", {}},
      {"write_file", {{"content", "x"}}},
      {"write_file_bytes", {{"content", Json::array()}}},
      {"read_dir", {}},
      {"stat", {}},
      {"mkdir", {{"recursive", true}}},
      {"remove", {{"recursive", true}}},
      {"exists", {}},
  };
  for (const auto& [name, extra] : calls) {
    for (const auto& [path, error] :
         {std::pair<std::string, std::string>{"", "path must not be empty"}, {tmp.at("a/../b"), kParentMessage}}) {
      // An entry without extra arguments is null here and has to become an object before the path
      // is added.
      Json args = extra.is_null() ? Json::object() : extra;
      args["path"] = path;
      EXPECT_EQ(run.err(name, args), error) << name;
    }
  }
  // Both paths are wrong in the first two calls, and the old path is reported each time, so it is
  // checked first. The third call has a valid old path and reaches the check of the new one.
  EXPECT_EQ(run.err("rename", {{"oldPath", ""}, {"newPath", ".."}}), "path must not be empty");
  EXPECT_EQ(run.err("rename", {{"oldPath", "../a"}, {"newPath", ""}}), kParentMessage);
  EXPECT_EQ(run.err("rename", {{"oldPath", tmp.at("a")}, {"newPath", ""}}), "path must not be empty");
}

TEST_F(FsCommands, ReadFileKeepsTheBomAndRefusesInvalidUtf8) {
  std::string bom = tmp.write("bom.txt", "\xEF\xBB\xBFhi");
  // The three marker bytes are part of the content. Dropping them would change the file if the
  // text were later written back.
  EXPECT_EQ(run.ok("read_file", {{"path", bom}}), "\xEF\xBB\xBFhi");

  // The byte 0xFF cannot occur in valid UTF-8. Reading as text must fail instead of putting in
  // replacement characters, while the byte command returns the same file unchanged.
  std::string bad = tmp.write("bad.txt", "ok\xFF\xFE");
  EXPECT_EQ(run.err("read_file", {{"path", bad}}),
            "Failed to read file '" + bad + "': stream did not contain valid UTF-8");
  EXPECT_EQ(run.ok("read_file_bytes", {{"path", bad}}), Json::parse("[111,107,255,254]"));

  std::string missing = tmp.at("missing.txt");
  EXPECT_EQ(run.err("read_file", {{"path", missing}}),
            "Failed to read file '" + missing + "': No such file or directory (os error 2)");
  EXPECT_EQ(run.err("read_file_bytes", {{"path", tmp.path().string()}}),
            "Failed to read file '" + tmp.path().string() + "': Is a directory (os error 21)");
}

TEST_F(FsCommands, WriteFileCreatesParentsAndReplacesContent) {
  // Neither a nor a/b exists yet, so the write has to create both.
  std::string nested = tmp.at("a/b/c.txt");
  EXPECT_EQ(run.ok("write_file", {{"path", nested}, {"content", "héllo"}}), Json());
  EXPECT_EQ(read_all(nested), "héllo");
  EXPECT_EQ(run.ok("write_file_bytes", {{"path", nested}, {"content", {0, 255, 10}}}), Json());
  // The length is given because the content begins with a NUL byte, and this also shows that the
  // longer old text was cut off.
  EXPECT_EQ(read_all(nested), std::string("\0\xFF\n", 3));
  EXPECT_EQ(run.ok("write_file", {{"path", nested}, {"content", ""}}), Json());
  EXPECT_EQ(read_all(nested), "");

  // The parent would have to be created below a regular file, so the failure belongs to creating
  // the folders and not to writing.
  std::string blocked = tmp.write("file", "x") + "/sub/c.txt";
  EXPECT_EQ(run.err("write_file", {{"path", blocked}, {"content", "x"}}),
            "Failed to create parent dirs for '" + blocked + "': Not a directory (os error 20)");
  std::string folder = tmp.at("a");
  EXPECT_EQ(run.err("write_file", {{"path", folder}, {"content", "x"}}),
            "Failed to write file '" + folder + "': Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(folder));
  // A file named as a folder is refused as the kernel refuses it, and keeps its content.
  std::string file = tmp.at("file");
  EXPECT_EQ(run.err("write_file", {{"path", file + "/"}, {"content", "y"}}),
            "Failed to write file '" + file + "/': Is a directory (os error 21)");
  // The ending "/." asks for an entry inside the file, so the cause differs from the plain
  // trailing slash: not a directory instead of is a directory.
  EXPECT_EQ(run.err("write_file_bytes", {{"path", file + "/."}, {"content", {65}}}),
            "Failed to write file '" + file + "/.': Not a directory (os error 20)");
  EXPECT_EQ(read_all(file), "x");
}

TEST_F(FsCommands, WriteFileWithABareNameWritesInTheCurrentFolder) {
  // The current folder belongs to the whole process. It is put back before the checks, so a
  // failing check cannot leave later tests in the temporary folder.
  fs::path before = fs::current_path();
  fs::current_path(tmp.path());
  // A bare name has an empty parent path, which must not be passed on as a folder to create.
  auto answer = run.call("write_file", Json{{"path", "bare.txt"}, {"content", "x"}});
  fs::current_path(before);
  EXPECT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(read_all(tmp.at("bare.txt")), "x");
  // Exactly one entry shows that the write left nothing else beside the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST_F(FsCommands, WriteFileKeepsModeLinksAndLeavesNoTemporaryFile) {
  std::string target = tmp.write("target.txt", "old");
  ::chmod(target.c_str(), 0640);
  // Writing through the link must change the file it leads to. Replacing the link itself would
  // leave the target with the old text.
  std::string link = tmp.at("link.txt");
  fs::create_symlink(target, link);
  EXPECT_EQ(run.ok("write_file", {{"path", link}, {"content", "through the link"}}), Json());
  EXPECT_TRUE(fs::is_symlink(link)) << "the link stays a link";
  EXPECT_EQ(read_all(target), "through the link");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits, so 0640 is compared exactly.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // The content is written under one name and read under the other. If the write replaced hard.txt
  // with a new file, target.txt would keep its earlier text.
  std::string hard = tmp.at("hard.txt");
  fs::create_hard_link(target, hard);
  EXPECT_EQ(run.ok("write_file", {{"path", hard}, {"content", "both names"}}), Json());
  EXPECT_EQ(read_all(target), "both names") << "a file with several names is written in place";

  // The link leads to a file that does not exist, so the write has to create that file where the
  // link points and leave the link alone.
  std::string dangling = tmp.at("dangling");
  fs::create_symlink(tmp.at("made-by-write.txt"), dangling);
  EXPECT_EQ(run.ok("write_file", {{"path", dangling}, {"content", "new"}}), Json());
  EXPECT_EQ(read_all(tmp.at("made-by-write.txt")), "new");

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
  // A directory iterator promises no order, so the names are sorted first. The full list would
  // reveal a temporary file left by any of the writes above.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dangling", "hard.txt", "link.txt", "made-by-write.txt", "target.txt"}));
}

TEST_F(FsCommands, ReadDirSortsFoldersFirstThenLowerCasedNames) {
  // The names mix case, an accented letter, and quotes, a tab and a backslash that need escaping
  // in JSON. The 5 bytes of content give a size to check.
  for (const char* name : {"b.txt", "A", "a.txt", "\xC3\x89t\xC3\xA9", "f", "say \"hi\"\t\\"}) tmp.write(name, "12345");
  fs::create_directory(tmp.at("Z"));
  fs::create_directory(tmp.at("y"));
  fs::create_symlink(tmp.at("Z"), tmp.at("c-link"));
  Json list = run.ok("read_dir", {{"path", tmp.path().string()}});
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e["name"]);
  // "Été" lower-cases to "été", whose first byte sorts after every ASCII letter; a link to a
  // folder sorts with the files.
  EXPECT_EQ(names, (std::vector<std::string>{"y", "Z", "A", "a.txt", "b.txt", "c-link", "f", "say \"hi\"\t\\",
                                             "\xC3\x89t\xC3\xA9"}));

  const Json& file = list[2];
  // The dump also fixes the order of the keys. The modification time cannot be predicted, so it is
  // copied from the answer and checked separately below.
  EXPECT_EQ(file.dump(), Json({{"name", "A"},
                               {"path", tmp.at("A")},
                               {"is_dir", false},
                               {"is_file", true},
                               {"is_symlink", false},
                               {"size", 5},
                               {"modified", file["modified"]}})
                             .dump());
  // Rules out a zero or missing time without depending on the clock's exact value.
  EXPECT_GT(file["modified"].get<std::uint64_t>(), 1600000000u);
  EXPECT_EQ(list[0]["size"], 0) << "folders report no size";
  // Entry 5 is c-link. It is described as a link and not as the folder it leads to.
  EXPECT_EQ(list[5]["is_symlink"], true);
  EXPECT_EQ(list[5]["is_dir"], false);

  // A path that already ends in a slash must not get a second one in front of the entry name.
  std::string with_slash = tmp.path().string() + "/";
  EXPECT_EQ(run.ok("read_dir", {{"path", with_slash}})[0]["path"], with_slash + "y");
  fs::create_directory(tmp.at("empty"));
  // An empty folder answers an empty array, not null.
  EXPECT_EQ(run.ok("read_dir", {{"path", tmp.at("empty")}}), Json::array());
}

TEST_F(FsCommands, ReadDirFailures) {
  std::string missing = tmp.at("missing");
  EXPECT_EQ(run.err("read_dir", {{"path", missing}}),
            "Failed to read dir '" + missing + "': No such file or directory (os error 2)");
  std::string file = tmp.write("f", "");
  // Listing a regular file is an error and does not give an empty list.
  EXPECT_EQ(run.err("read_dir", {{"path", file}}), "Failed to read dir '" + file + "': Not a directory (os error 20)");
}

// Runs `body` with permission checks in force; as root that means under another user id.
template <class Body>
void with_permission_checks(const TempDir& tmp, Body body) {
  // Root passes permission checks regardless of the mode, so the body would see no failures
  // without a change of user. Other users can run it as they are.
  if (::geteuid() != 0) return body();
  ::chmod(tmp.path().c_str(), 0755);
  // The group is changed first, because once the user id is no longer root the process may not
  // change its group freely.
  ASSERT_EQ(::setegid(65534), 0);
  ASSERT_EQ(::seteuid(65534), 0);
  body();
  // The way back runs in reverse: the user id first, to regain the right to reset the group. A
  // failed ASSERT inside the body returns only from the body, so these lines still run and later
  // tests get their own ids back.
  ASSERT_EQ(::seteuid(0), 0);
  ASSERT_EQ(::setegid(0), 0);
}

TEST_F(FsCommands, PermissionFailuresCarryTheSystemCause) {
  // The two folders differ in what they refuse. The first allows neither listing nor entering; the
  // second can be listed, but its entries cannot be examined.
  std::string locked = tmp.at("locked");
  tmp.write("locked/inner.txt", "x");
  std::string listable = tmp.at("listable");
  tmp.write("listable/f.txt", "12345");
  fs::create_directory(tmp.at("listable/sub"));
  ::chmod(locked.c_str(), 0);
  ::chmod(listable.c_str(), 0444);  // readable, not searchable
  with_permission_checks(tmp, [&] {
    EXPECT_EQ(run.err("read_dir", {{"path", locked}}),
              "Failed to read dir '" + locked + "': Permission denied (os error 13)");
    std::string inner = locked + "/inner.txt";
    EXPECT_EQ(run.err("read_file", {{"path", inner}}),
              "Failed to read file '" + inner + "': Permission denied (os error 13)");
    EXPECT_EQ(run.err("stat", {{"path", inner}}), "Failed to stat '" + inner + "': Permission denied (os error 13)");
    // A path that cannot be looked up answers false. The same path gives an error from the stat
    // command.
    EXPECT_EQ(run.ok("exists", {{"path", inner}}), false);
    // A folder that lists but cannot be searched still answers its entries' kinds.
    Json list = run.ok("read_dir", {{"path", listable}});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], "sub");
    EXPECT_EQ(list[0]["is_dir"], true);
    EXPECT_EQ(list[1]["name"], "f.txt");
    // The file holds 5 bytes, but its size needs a lookup that is refused, so 0 is reported while
    // the name and kind still come from the listing.
    EXPECT_EQ(list[1]["size"], 0);
  });
}

TEST_F(FsCommands, StatDoesNotFollowLinks) {
  std::string file = tmp.write("f.txt", "123");
  fs::create_directory(tmp.at("dir"));
  fs::create_symlink(tmp.at("dir"), tmp.at("dir-link"));
  Json s = run.ok("stat", {{"path", file}});
  std::vector<std::string> keys;
  // Collected in answer order, because the test also fixes the order of the fields.
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"size", "is_dir", "is_file", "is_symlink", "modified", "created", "readonly"}));
  EXPECT_EQ(s["size"], 3);
  EXPECT_EQ(s["is_file"], true);
  EXPECT_EQ(s["readonly"], false);

  Json link = run.ok("stat", {{"path", tmp.at("dir-link")}});
  // A link is neither a folder nor a file here, although it leads to a folder.
  EXPECT_EQ(link["is_symlink"], true);
  EXPECT_EQ(link["is_dir"], false);
  EXPECT_EQ(link["is_file"], false);
  EXPECT_EQ(run.ok("stat", {{"path", tmp.at("dir")}})["is_dir"], true);

  ::chmod(file.c_str(), 0444);
  // The file counts as read-only once its mode has no write bit left.
  EXPECT_EQ(run.ok("stat", {{"path", file}})["readonly"], true);
}

TEST_F(FsCommands, TimesBefore1970AreZero) {
  std::string file = tmp.write("old.txt", "x");
  // The first entry is the access time and the second the modification time. Both lie 200 days
  // before 1970, which is a negative number of seconds and could turn into a huge value if it were
  // stored unsigned.
  struct timespec times[2] = {{-86400 * 200, 0}, {-86400 * 200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(run.ok("stat", {{"path", file}})["modified"], 0);
  EXPECT_EQ(run.ok("read_dir", {{"path", tmp.path().string()}})[0]["modified"], 0);
  // The modification time is one nanosecond short of 86401 seconds, so rounding would give 86401
  // and dropping the fraction gives 86400.
  struct timespec later[2] = {{86400, 0}, {86400, 999999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
  EXPECT_EQ(run.ok("stat", {{"path", file}})["modified"], 86400) << "sub-second parts are dropped";
}

TEST_F(FsCommands, MkdirRecursiveAndNot) {
  std::string nested = tmp.at("a/b/c");
  // Without the recursive option a missing parent is an error, and nothing is created on the way.
  EXPECT_EQ(run.err("mkdir", {{"path", nested}, {"recursive", false}}),
            "Failed to create dir '" + nested + "': No such file or directory (os error 2)");
  EXPECT_EQ(run.ok("mkdir", {{"path", nested}, {"recursive", true}}), Json());
  EXPECT_TRUE(fs::is_directory(nested));
  // Creating a folder that already exists succeeds when recursive and fails when not, as the next
  // call shows.
  EXPECT_EQ(run.ok("mkdir", {{"path", nested}, {"recursive", true}}), Json());
  EXPECT_EQ(run.err("mkdir", {{"path", nested}, {"recursive", false}}),
            "Failed to create dir '" + nested + "': File exists (os error 17)");
  std::string file = tmp.write("file", "");
  // A regular file in the way is still an error when recursive. Only the failure is checked, not
  // its wording.
  EXPECT_FALSE(run.call("mkdir", Json{{"path", file}, {"recursive", true}}).ok);
}

TEST_F(FsCommands, RemoveFilesFoldersAndTrees) {
  std::string missing = tmp.at("missing");
  // The path is examined before anything is removed, so a missing one is reported as a stat
  // failure even with recursive set.
  EXPECT_EQ(run.err("remove", {{"path", missing}, {"recursive", true}}),
            "Failed to stat '" + missing + "': No such file or directory (os error 2)");

  std::string file = tmp.write("f.txt", "x");
  EXPECT_EQ(run.ok("remove", {{"path", file}, {"recursive", true}}), Json()) << "recursive is not consulted for files";
  EXPECT_FALSE(fs::exists(file));

  tmp.write("tree/a/b/c.txt", "x");
  tmp.write("tree/d.txt", "x");
  std::string tree = tmp.at("tree");
  // The folder must survive this refusal, because the next call removes the same tree.
  EXPECT_EQ(run.err("remove", {{"path", tree}, {"recursive", false}}),
            "Failed to remove '" + tree + "': Directory not empty (os error 39)");
  EXPECT_EQ(run.ok("remove", {{"path", tree}, {"recursive", true}}), Json());
  EXPECT_FALSE(fs::exists(tree));

  fs::create_directory(tmp.at("empty"));
  // Recursive is needed only for folders with content; an empty one can go without it.
  EXPECT_EQ(run.ok("remove", {{"path", tmp.at("empty")}, {"recursive", false}}), Json());
  EXPECT_FALSE(fs::exists(tmp.at("empty")));
}

TEST_F(FsCommands, RemoveNeverFollowsLinks) {
  // The folder that the links lead to lies beside the tree, so any loss in it means a removal went
  // through a link.
  std::string outside = tmp.write("outside/keep.txt", "keep");
  std::string outside_dir = tmp.at("outside");
  tmp.write("tree/own.txt", "x");
  // The tree holds a link to a folder, a link to a file and a link to nothing. Removing the tree
  // must delete all three as entries.
  fs::create_directory_symlink(outside_dir, tmp.at("tree/dir-link"));
  fs::create_symlink(outside, tmp.at("tree/file-link"));
  fs::create_symlink(tmp.at("nowhere"), tmp.at("tree/dangling"));

  // A link to a folder is removed as a link, whatever `recursive` says.
  fs::create_directory_symlink(outside_dir, tmp.at("top-link"));
  for (bool recursive : {false, true}) {
    // The first pass removed the link, so the second pass needs a new one.
    if (recursive) fs::create_directory_symlink(outside_dir, tmp.at("top-link"));
    EXPECT_EQ(run.ok("remove", {{"path", tmp.at("top-link")}, {"recursive", recursive}}), Json());
    // Asks about the link itself and does not look through it to the folder.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.at("top-link"))));
    EXPECT_EQ(read_all(outside), "keep");
  }

  // Named with a trailing "/" a link is taken as the folder it leads to, which is never emptied.
  fs::create_directory_symlink(outside_dir, tmp.at("top-link"));
  for (const char* tail : {"/", "/."}) {
    std::string named = tmp.at("top-link") + tail;
    // Only the start of the message is compared, which leaves the system's cause open for the two
    // endings.
    EXPECT_TRUE(run.err("remove", {{"path", named}, {"recursive", true}}).starts_with("Failed to remove '" + named))
        << named;
  }
  EXPECT_EQ(read_all(outside), "keep");
  EXPECT_TRUE(fs::is_symlink(tmp.at("top-link")));

  EXPECT_EQ(run.ok("remove", {{"path", tmp.at("tree")}, {"recursive", true}}), Json());
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.at("tree"))));
  EXPECT_EQ(read_all(outside), "keep") << "nothing behind a link inside the tree is touched";

  std::string dangling = tmp.at("dangling");
  fs::create_symlink(tmp.at("nowhere"), dangling);
  // A link named directly is first looked up through its target, so one that leads nowhere fails
  // here. The same kind of link inside a tree was removed above without trouble.
  EXPECT_EQ(run.err("remove", {{"path", dangling}, {"recursive", false}}),
            "Failed to stat '" + dangling + "': No such file or directory (os error 2)");
}

TEST_F(FsCommands, RenameReplacesAndReportsBothPaths) {
  std::string a = tmp.write("a.txt", "a");
  std::string b = tmp.write("b.txt", "b");
  EXPECT_EQ(run.ok("rename", {{"oldPath", a}, {"newPath", b}}), Json());
  // The target already existed and is replaced without a question, and its old content is gone.
  EXPECT_EQ(read_all(b), "a");
  EXPECT_FALSE(fs::exists(a));
  // The old path has just been moved away, so repeating the call fails. The message names both
  // paths because either could be the cause.
  EXPECT_EQ(run.err("rename", {{"oldPath", a}, {"newPath", b}}),
            "Failed to rename '" + a + "' -> '" + b + "': No such file or directory (os error 2)");
}

TEST_F(FsCommands, ExistsFollowsLinksAndOnlyFailsOnValidation) {
  std::string file = tmp.write("f", "");
  fs::create_symlink(tmp.at("nowhere"), tmp.at("dangling"));
  fs::create_symlink(file, tmp.at("good-link"));
  EXPECT_EQ(run.ok("exists", {{"path", file}}), true);
  EXPECT_EQ(run.ok("exists", {{"path", tmp.at("good-link")}}), true);
  // The link itself is there, but the question is about what it leads to.
  EXPECT_EQ(run.ok("exists", {{"path", tmp.at("dangling")}}), false);
  EXPECT_EQ(run.ok("exists", {{"path", tmp.at("missing")}}), false);
  EXPECT_EQ(run.err("exists", {{"path", ""}}), "path must not be empty");
}

TEST_F(FsCommands, LargeByteFilesGoThroughTheDispatcher) {
  // This is 52,428,800 bytes, large enough to show a size limit or a truncation on the way through
  // the dispatcher.
  constexpr std::size_t kSize = 50u << 20;
  Bytes data(kSize);
  // The product alone would repeat every 256 bytes. The shifted part changes every 512 bytes, so
  // blocks that were lost or swapped become visible: byte 0 is 0, while byte 512 is 0 ^ 1 = 1.
  for (std::size_t i = 0; i < kSize; ++i) data[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
  std::string path = tmp.at("big.bin");
  // The data goes in as one binary value, which avoids building an array of over fifty million
  // JSON numbers.
  auto written = run.call("write_file_bytes", Json{{"path", path}, {"content", Json::binary(data)}});
  ASSERT_TRUE(written.ok) << written.text;
  ASSERT_EQ(fs::file_size(path), kSize);
  auto read = run.call("read_file_bytes", Json{{"path", path}});
  ASSERT_TRUE(read.ok);
  // Compared as a plain condition, because EXPECT_EQ would print both huge texts on a mismatch.
  EXPECT_TRUE(read.text == bytes_to_json_text(data));
}

// The front end's own calls through the real tool, with the exact answer shapes.
TEST_F(FsCommands, FrontEndCallsThroughOrbinInvoke) {
  std::string dir = tmp.at("w");
  std::string file = dir + "/f.txt";
  std::string script;
  // Adds one call per line to the script. The steps build on each other, so their order matters:
  // the folder comes first, then the file in it, then the rename, and the removal comes before the
  // last lookup.
  auto step = [&](const char* cmd, Json args) { script += Json{{"cmd", cmd}, {"args", args}}.dump() + "\n"; };
  step("mkdir", {{"path", dir}, {"recursive", false}});
  step("write_file_bytes", {{"path", file}, {"content", {104, 105}}});
  step("read_file", {{"path", file}});
  step("read_file_bytes", {{"path", file}});
  step("exists", {{"path", file}});
  step("rename", {{"oldPath", file}, {"newPath", dir + "/g.txt"}});
  step("read_dir", {{"path", dir}});
  step("remove", {{"path", dir}, {"recursive", true}});
  step("stat", {{"path", dir}});
  auto out = testing::run_invoke({"--script", "-"}, script);
  // The tool exits with 0 although the last call is expected to fail; a command's failure is
  // reported in its answer line.
  ASSERT_EQ(out.status, 0) << out.err;
  std::vector<Json> lines;
  std::istringstream in(out.out);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  // Nine steps must give nine answers, which also makes the fixed indexes below valid.
  ASSERT_EQ(lines.size(), 9u) << out.out;
  // A command with nothing to return still answers, with null under "ok".
  EXPECT_EQ(lines[0], Json({{"ok", nullptr}}));
  EXPECT_EQ(lines[1], Json({{"ok", nullptr}}));
  EXPECT_EQ(lines[2], Json({{"ok", "hi"}}));
  EXPECT_EQ(lines[3], Json::parse(R"({"ok":[104,105]})"));
  EXPECT_EQ(lines[4], Json({{"ok", true}}));
  EXPECT_EQ(lines[5], Json({{"ok", nullptr}}));
  const Json& entry = lines[6]["ok"][0];
  EXPECT_EQ(lines[6]["ok"].size(), 1u);
  EXPECT_EQ(entry.dump(), Json({{"name", "g.txt"},
                                {"path", dir + "/g.txt"},
                                {"is_dir", false},
                                {"is_file", true},
                                {"is_symlink", false},
                                {"size", 2},
                                {"modified", entry["modified"]}})
                              .dump());
  EXPECT_EQ(lines[7], Json({{"ok", nullptr}}));
  // The lookup of the removed folder confirms that the removal worked, and shows that a failure
  // comes as "err" with the plain message.
  EXPECT_EQ(lines[8], Json({{"err", "Failed to stat '" + dir + "': No such file or directory (os error 2)"}}));
}

}  // namespace
}  // namespace orbin
