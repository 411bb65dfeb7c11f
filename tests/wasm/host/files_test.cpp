// The workspace, file and document host functions on a real temporary tree, called on the host
// state directly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "wasm/host/sandbox.hpp"
#include "wasm/host/state.hpp"

namespace orbin::wasm {
namespace {

namespace fs = std::filesystem;

// The error text of a failed result, or a marker for a success.
template <class T>
std::string error_of(const WitResult<T>& result) {
  // The marker matches none of the error texts expected below, so a call that succeeds by mistake
  // shows up as a readable mismatch instead of an access to a missing error.
  return result ? "<succeeded>" : result.error();
}

// Calls go straight to a WasmHostState with default settings, without a guest or runtime. The
// temporary directory holds more than the workspace: ws is its only registered folder, so siblings
// such as "outside" are real files that the host must refuse.
class HostFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = dir.mkdir("ws");
    host.workspace_folders = {ws};
  }
  // Paths are relative to the temporary directory, not to ws, which is why workspace files are
  // spelled with a leading "ws/".
  std::string at(const std::string& rel) const { return dir.at(rel); }

  testing::TempDir dir;
  std::string ws;
  WasmHostState host{{"acme.tools", "/ext", "1.0.0"}, {}};
};

TEST_F(HostFiles, WritesReadsAndCreatesFolders) {
  // Writing creates a missing file but not a missing parent folder: ws/new does not exist yet.
  EXPECT_EQ(error_of(host.write_file(at("ws/new/a.txt"), "x")), "No such file or directory (os error 2)");
  ASSERT_TRUE(host.create_directory(at("ws/new")));
  EXPECT_TRUE(host.create_directory(at("ws/new")));  // already there
  ASSERT_TRUE(host.write_file(at("ws/new/a.txt"), "héllo"));
  EXPECT_EQ(host.read_file("file://" + at("ws/new/a.txt")).value_or(""), "héllo");
  ASSERT_TRUE(host.write_file(at("ws/new/a.txt"), "short"));  // truncated, not appended
  EXPECT_EQ(testing::read_whole_file(at("ws/new/a.txt")), "short");
  // 0 would end a C string and 255 occurs in no valid UTF-8, so the round trip shows that the
  // bytes are not handled as text.
  ASSERT_TRUE(host.write_file_bytes(at("ws/new/b.bin"), {0, 255, 10}));
  EXPECT_EQ(host.read_file_bytes(at("ws/new/b.bin")).value_or(std::vector<std::uint8_t>{}),
            (std::vector<std::uint8_t>{0, 255, 10}));
  dir.write("ws/file", "");
  EXPECT_EQ(error_of(host.create_directory(at("ws/file/sub"))), "Not a directory (os error 20)");
}

TEST_F(HostFiles, TextThatIsNotUtf8FailsAsTextWithAWarningButReadsAsBytes) {
  // Three bytes: 'o', 'k' and 0xff, which no UTF-8 sequence may contain.
  dir.write("ws/bad.txt", "ok\xff");
  testing::LogCapture logs;
  EXPECT_EQ(error_of(host.read_file(at("ws/bad.txt"))), "stream did not contain valid UTF-8");
  EXPECT_EQ(error_of(host.open_text_document("file://" + at("ws/bad.txt"))), "stream did not contain valid UTF-8");
  EXPECT_EQ(host.read_file_bytes(at("ws/bad.txt"))->size(), 3u);
  EXPECT_EQ(error_of(host.read_file_bytes(at("ws/missing"))), "No such file or directory (os error 2)");
  auto lines = logs.lines();
  // Three of the four reads above fail, yet two lines are logged; the first comes from read_file
  // and names the path as it was passed in.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].text,
            "[wasm-host] read_file failed for " + at("ws/bad.txt") + ": stream did not contain valid UTF-8");
}

TEST_F(HostFiles, EveryFileFunctionRefusesPathsOutsideTheWorkspace) {
  std::string outside = dir.write("outside/secret", "s");
  const std::string refused(kOutsideWorkspace);
  EXPECT_EQ(error_of(host.read_file(outside)), refused);
  EXPECT_EQ(error_of(host.read_file_bytes(outside)), refused);
  EXPECT_EQ(error_of(host.write_file(outside, "x")), refused);
  EXPECT_EQ(error_of(host.write_file_bytes(outside, {})), refused);
  EXPECT_EQ(error_of(host.delete_file(outside, false)), refused);
  // The folder does not exist yet, so the refusal must come from where it would lie, not from
  // finding it.
  EXPECT_EQ(error_of(host.create_directory(at("outside/sub"))), refused);
  EXPECT_EQ(error_of(host.stat_file(outside)), refused);
  EXPECT_EQ(error_of(host.list_dir(at("outside"))), refused);
  EXPECT_EQ(error_of(host.list_dir_with_types(at("outside"))), refused);
  EXPECT_EQ(error_of(host.open_text_document(outside)), refused);
  // The source is checked first, then the target.
  dir.write("ws/mine", "m");
  EXPECT_EQ(error_of(host.rename_file(at("ws/mine"), outside, true)), refused);
  EXPECT_EQ(error_of(host.copy_file(outside, at("ws/copy"), true)), refused);
  EXPECT_EQ(testing::read_whole_file(outside), "s");
  EXPECT_TRUE(fs::exists(at("ws/mine")));
  EXPECT_FALSE(fs::exists(at("ws/copy")));
  // With no folder known, nothing is reachable.
  host.workspace_folders.clear();
  // ws/mine still exists and was reachable a moment ago, so the refusal comes from the emptied
  // list alone: a change to the folders takes effect on the next call.
  EXPECT_EQ(error_of(host.read_file(at("ws/mine"))), refused);
}

TEST_F(HostFiles, DeletesFilesEmptyFoldersAndTreesOnlyWhenAsked) {
  dir.write("ws/tree/a/b.txt", "b");
  dir.mkdir("ws/empty");
  dir.write("ws/file.txt", "f");
  // A refused delete must leave the tree whole, since the recursive one on the next line needs it
  // to be there.
  EXPECT_EQ(error_of(host.delete_file(at("ws/tree"), false)), "Directory not empty (os error 39)");
  ASSERT_TRUE(host.delete_file(at("ws/tree"), true));
  EXPECT_FALSE(fs::exists(at("ws/tree")));
  EXPECT_TRUE(host.delete_file(at("ws/empty"), false));
  // Asking for a recursive delete of a plain file is no error; the flag matters for folders with
  // content.
  EXPECT_TRUE(host.delete_file(at("ws/file.txt"), true));
  EXPECT_FALSE(fs::exists(at("ws/empty")) || fs::exists(at("ws/file.txt")));
  EXPECT_EQ(error_of(host.delete_file(at("ws/file.txt"), false)), "No such file or directory (os error 2)");
  dir.symlink("gone", "ws/dangling");
  // The link itself is deleted, so its missing target does not matter. The check after it uses
  // is_symlink because exists follows links and would answer false for a dangling link even if it
  // were still there.
  EXPECT_TRUE(host.delete_file(at("ws/dangling"), false));
  EXPECT_FALSE(fs::is_symlink(at("ws/dangling")));
}

// Whatever a link in the tree leads to, a recursive delete removes the link and never what it
// leads to.
TEST_F(HostFiles, ARecursiveDeleteNeverFollowsAFolderLink) {
  std::string kept = dir.write("ws/kept/inner.txt", "keep");
  std::string outside = dir.write("outside/inner.txt", "keep");
  dir.write("ws/tree/f.txt", "f");
  // Link targets are relative to the folder holding the link: from ws/tree, "../../outside" leaves
  // the workspace, while "../kept" stays inside it. Both must survive, so being in the workspace
  // is no leave to delete through a link.
  dir.symlink("../../outside", "ws/tree/out");
  dir.symlink("../kept", "ws/tree/sibling");
  dir.symlink("kept", "ws/kept-link");

  ASSERT_TRUE(host.delete_file(at("ws/tree"), true));
  EXPECT_FALSE(fs::exists(at("ws/tree")));
  // Here the link is the path given to the call, not one met while walking a tree; the folder
  // behind it must still keep its file.
  ASSERT_TRUE(host.delete_file(at("ws/kept-link"), true));
  EXPECT_FALSE(fs::is_symlink(at("ws/kept-link")));
  EXPECT_EQ(testing::read_whole_file(kept), "keep");
  EXPECT_EQ(testing::read_whole_file(outside), "keep");
}

TEST_F(HostFiles, RenameAndCopyKeepAnExistingTargetWithoutLeaveToOverwrite) {
  std::string source = dir.write("ws/source.txt", "new");
  std::string target = dir.write("ws/target.txt", "old");
  ::chmod(source.c_str(), 0640);
  EXPECT_EQ(error_of(host.rename_file(source, target, false)), "File exists (os error 17)");
  EXPECT_EQ(error_of(host.copy_file(source, target, false)), "File exists (os error 17)");
  EXPECT_EQ(testing::read_whole_file(source), "new");
  EXPECT_EQ(testing::read_whole_file(target), "old");

  ASSERT_TRUE(host.copy_file(source, at("ws/fresh.txt"), false));
  EXPECT_EQ(testing::read_whole_file(at("ws/fresh.txt")), "new");
  // The source was set to 0640 above, so equal permissions show that a copy to a new file takes
  // over the source's mode.
  EXPECT_EQ(fs::status(at("ws/fresh.txt")).permissions(), fs::status(source).permissions());
  ASSERT_TRUE(host.copy_file(source, target, true));
  EXPECT_EQ(testing::read_whole_file(target), "new");
  // Leave to overwrite does not turn this into a folder copy: a folder as the source fails, and no
  // target is left behind.
  EXPECT_EQ(error_of(host.copy_file(ws, at("ws/dir-copy"), true)), "Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(at("ws/dir-copy")));

  // The copy above already made the target "new"; it is reset so that the rename's effect can be
  // seen.
  dir.write("ws/target.txt", "old");
  ASSERT_TRUE(host.rename_file(source, target, true));
  EXPECT_EQ(testing::read_whole_file(target), "new");
  EXPECT_FALSE(fs::exists(source));
  ASSERT_TRUE(host.rename_file(target, at("ws/moved.txt"), false));
  EXPECT_EQ(testing::read_whole_file(at("ws/moved.txt")), "new");
}

TEST_F(HostFiles, StatAndListingsFollowLinksForTheirTypeCodes) {
  dir.write("ws/file.txt", "12345");
  dir.mkdir("ws/sub");
  dir.symlink("sub", "ws/dir-link");
  dir.symlink("file.txt", "ws/file-link");
  dir.symlink("nowhere", "ws/dangling");
  auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();

  auto file = host.stat_file(at("ws/file.txt"));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->file_type, 1u);
  EXPECT_EQ(file->size, 5u);
  // The mtime is in milliseconds. The clock was read after the file was written, so the time
  // should not lie beyond it; one second is allowed for differences in clock precision.
  EXPECT_LE(static_cast<long long>(file->mtime), before + 1000);
  // The lower bound is a moment in 2020 counted in milliseconds. A value given in seconds would be
  // about a thousand times smaller and fail here.
  EXPECT_GT(file->mtime, 1'600'000'000'000u);
  EXPECT_EQ(host.stat_file(at("ws/sub"))->file_type, 2u);
  EXPECT_EQ(host.stat_file(at("ws/dir-link"))->file_type, 2u);
  EXPECT_EQ(host.stat_file(at("ws/file-link"))->file_type, 1u);
  EXPECT_EQ(error_of(host.stat_file(at("ws/dangling"))), "No such file or directory (os error 2)");

  auto names = host.list_dir(ws).value_or(std::vector<std::string>{});
  // A directory is read in no promised order, so both listings are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dangling", "dir-link", "file-link", "file.txt", "sub"}));
  auto typed = host.list_dir_with_types(ws).value_or(std::vector<std::pair<std::string, std::uint32_t>>{});
  std::sort(typed.begin(), typed.end());
  // Listings differ from stat_file on links: a link to a folder gets 2 in both, but file-link gets
  // 64 here and 1 there. A dangling link is listed as 64, whereas stat_file fails on it.
  EXPECT_EQ(typed, (std::vector<std::pair<std::string, std::uint32_t>>{
                       {"dangling", 64}, {"dir-link", 2}, {"file-link", 64}, {"file.txt", 1}, {"sub", 2}}));
  EXPECT_EQ(error_of(host.list_dir(at("ws/file.txt"))), "Not a directory (os error 20)");
}

class HostFind : public HostFiles {
 protected:
  void SetUp() override {
    // The base set-up must run first: it creates ws and registers it as the workspace folder.
    HostFiles::SetUp();
    for (const char* rel : {"ws/a.md", "ws/docs/README.md", "ws/src/x.ts", "ws/src/y.test.ts", "ws/src/z.js",
                            "ws/.hidden/h.ts", "outside/o.ts"})
      dir.write(rel, "");
    // Two links with different fates: alias.ts leads to a file and is found under its own name,
    // while out leads to a folder outside, and outside/o.ts must not turn up through it.
    dir.symlink("src/x.ts", "ws/alias.ts");
    dir.symlink("../outside", "ws/out");
  }
  std::vector<std::string> sorted(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  // Expected paths are sorted like the results, so the lists in the tests can be written in any
  // order.
  std::vector<std::string> under_ws(std::initializer_list<const char*> rels) {
    std::vector<std::string> out;
    for (const char* rel : rels) out.push_back(ws + "/" + rel);
    return sorted(out);
  }
};

TEST_F(HostFind, MatchesByTheSuffixAfterTheLastStarDotOrBySubstring) {
  struct Case {
    const char* include;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"*.md", under_ws({"a.md", "docs/README.md"})},
      {"**/*.ts", under_ws({"src/x.ts", "src/y.test.ts", ".hidden/h.ts", "alias.ts"})},
      {"src/**/*.test.ts", under_ws({"src/y.test.ts"})},
      {"README", under_ws({"docs/README.md"})},
      {"**/*.{ts,js}", {}},
      {"**/*",
       under_ws({"a.md", "docs/README.md", "src/x.ts", "src/y.test.ts", "src/z.js", ".hidden/h.ts", "alias.ts"})},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted(host.find_files(c.include, 100)), c.found) << c.include;
}

TEST_F(HostFind, StopsAtTheLimitAndWalksEveryFolder) {
  // A limit of 0 means no results, not an unlimited search.
  EXPECT_TRUE(host.find_files("**/*", 0).empty());
  auto three = host.find_files("**/*", 3);
  ASSERT_EQ(three.size(), 3u);
  auto all = host.find_files("**/*", 100);
  for (const auto& path : three) EXPECT_NE(std::find(all.begin(), all.end(), path), all.end()) << path;
  // Relies on two walks of an unchanged tree giving the same order. The three-iterator std::equal
  // reads three entries of the second list, which has seven files to hold.
  EXPECT_TRUE(std::equal(three.begin(), three.end(), all.begin()));  // the walk's first three

  // A folder that does not exist is passed over without spoiling the others, and outside/o.ts is
  // found once its folder is registered.
  host.workspace_folders = {ws, at("outside"), at("missing")};
  auto both = host.find_files("*.ts", 100);
  EXPECT_NE(std::find(both.begin(), both.end(), at("outside") + "/o.ts"), both.end());
  host.workspace_folders.clear();
  EXPECT_TRUE(host.find_files("**/*", 100).empty());
}

TEST_F(HostFind, TheExcludeGlobLeavesOutFolderRelativePaths) {
  EXPECT_EQ(sorted(host.find_files_with_exclude("**/*.ts", "src/**", 100)), under_ws({".hidden/h.ts", "alias.ts"}));
  // The pattern names the folder, not its files, yet docs/README.md goes too: leaving out a folder
  // leaves out what it holds.
  EXPECT_EQ(sorted(host.find_files_with_exclude("*.md", "**/docs", 100)), under_ws({"a.md"}));
  EXPECT_EQ(host.find_files_with_exclude("*.md", "", 100).size(), 2u);
  EXPECT_EQ(host.find_files_with_exclude("*.md", "[", 100).size(), 2u);  // no valid pattern: nothing left out
}

TEST_F(HostFiles, DocumentsAreTheExtensionsOwnCopy) {
  host.documents["file:///w/a.ts"] = {"a\r\nb\r\n", "typescript"};
  struct LineCase {
    const char* text;
    std::uint32_t lines;
  };
  // A newline ends a line and does not open an empty one after it: "a\n" is 1 line, "a\nb" is 2,
  // "\n\n" is 2 and empty text is 0.
  for (const LineCase& c : {LineCase{"", 0}, {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"a\r\nb\r\n", 2}, {"\n\n", 2}}) {
    host.documents["mem:doc"] = {c.text, "plaintext"};
    EXPECT_EQ(host.get_document_line_count("mem:doc"), c.lines) << c.text;
  }
  // An unknown document has no count at all, which differs from the 0 of an empty one.
  EXPECT_EQ(host.get_document_line_count("mem:none"), std::nullopt);
  EXPECT_EQ(host.get_document_version("file:///w/a.ts"), 1u);
  EXPECT_EQ(host.get_document_version("/w/a.ts"), std::nullopt);  // keys are exact text
  EXPECT_EQ(host.get_document_language("file:///w/a.ts"), "typescript");
  ASSERT_TRUE(host.change_document_language("file:///w/a.ts", "javascript"));
  ASSERT_TRUE(host.change_document_language("file:///w/none.ts", "javascript"));
  EXPECT_EQ(host.get_document_language("file:///w/a.ts"), "javascript");
  EXPECT_FALSE(host.get_document_is_dirty("file:///w/a.ts"));

  auto first = host.open_text_document_with_content("one", "plaintext");
  auto second = host.open_text_document_with_content("two", "markdown");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(first->starts_with("untitled:///"));
  // 12 characters of prefix and 36 of UUID text make 48, the URI length the caps tests count on.
  EXPECT_EQ(first->size(), std::string("untitled:///").size() + 36);
  EXPECT_TRUE(host.get_document_is_untitled(*first));
  EXPECT_FALSE(host.get_document_is_untitled("Untitled://x"));
  EXPECT_EQ(host.get_document_text(*second), "two");
  // An untitled document lies in no workspace folder.
  EXPECT_EQ(error_of(host.save_text_document(*first)), kOutsideWorkspace);
  // Saving an unknown document succeeds with false. The fallback is true so that a failed result
  // cannot pass for that answer.
  EXPECT_EQ(host.save_text_document("file:///nowhere/unknown.ts").value_or(true), false);
  EXPECT_EQ(host.get_all_open_document_uris().size(), 4u);
}

TEST_F(HostFiles, SavingWritesTheMirroredTextAndStopsAtTheFirstFailure) {
  std::string uri = "file://" + at("ws/saved.txt");
  host.documents[uri] = {"saved text", "plaintext"};
  EXPECT_EQ(host.save_text_document(uri).value_or(false), true);
  EXPECT_EQ(testing::read_whole_file(at("ws/saved.txt")), "saved text");
  std::string opened = host.open_text_document(uri).value_or("");
  EXPECT_EQ(opened, uri);

  // Removing the file first means that its return can only come from save_all_text_documents.
  fs::remove(at("ws/saved.txt"));
  host.documents["untitled:///x"] = {"u", "plaintext"};
  host.documents["zzz:after"] = {"never", "plaintext"};
  // The file must be visited before the untitled document for the next check to hold, as it is in
  // key order: "file:" sorts before "untitled:", and that before "zzz:".
  EXPECT_EQ(error_of(host.save_all_text_documents()), kOutsideWorkspace);
  EXPECT_EQ(testing::read_whole_file(at("ws/saved.txt")), "saved text");  // before the failure: saved
}

TEST_F(HostFiles, WorkspaceEditsRunInOrderUntilTheFirstFailure) {
  std::string existing = dir.write("ws/existing.txt", "keep me");
  std::string truncated = dir.write("ws/truncated.txt", "gone");
  std::string source = dir.write("ws/source.txt", "moved");
  // Options stay unset here; the entries that need some get them through entries.back() right
  // after being added.
  auto entry = [](WorkspaceEditKind kind, std::string uri) {
    WorkspaceEditEntry e;
    e.kind = kind;
    e.uri = std::move(uri);
    return e;
  };
  // What each entry shows, in order: a create with both options false keeps an existing file and
  // goes on, one without options empties it, a delete of a missing file is passed over, and a text
  // edit leaves nothing on disk. The second rename starts from the first one's result and fails
  // for its target outside, so never.txt is not reached.
  std::vector<WorkspaceEditEntry> entries;
  entries.push_back(entry(WorkspaceEditKind::CreateFile, "file://" + existing));
  entries.back().create_options = FileCreateOptions{false, false};
  entries.push_back(entry(WorkspaceEditKind::CreateFile, "file://" + truncated));
  entries.push_back(entry(WorkspaceEditKind::CreateFile, "file://" + at("ws/created.txt")));
  entries.back().create_options = FileCreateOptions{false, true};
  entries.push_back(entry(WorkspaceEditKind::DeleteFile, "file://" + at("ws/missing.txt")));
  entries.push_back(entry(WorkspaceEditKind::TextEdit, "file://" + at("ws/text.txt")));
  entries.push_back(entry(WorkspaceEditKind::RenameFile, "file://" + source));
  entries.back().new_uri = "file://" + at("ws/renamed.txt");
  entries.push_back(entry(WorkspaceEditKind::RenameFile, "file://" + at("ws/renamed.txt")));
  entries.back().new_uri = "file://" + at("outside.txt");
  entries.push_back(entry(WorkspaceEditKind::CreateFile, "file://" + at("ws/never.txt")));
  // The failure undoes nothing: the checks below find the earlier entries' changes still in place.
  EXPECT_EQ(error_of(host.apply_workspace_edit_entries(entries)), kOutsideWorkspace);
  EXPECT_EQ(testing::read_whole_file(existing), "keep me");
  EXPECT_EQ(testing::read_whole_file(truncated), "");
  EXPECT_TRUE(fs::exists(at("ws/created.txt")));
  EXPECT_FALSE(fs::exists(at("ws/text.txt")));
  EXPECT_EQ(testing::read_whole_file(at("ws/renamed.txt")), "moved");
  EXPECT_FALSE(fs::exists(at("ws/never.txt")));

  // A rename without leave to overwrite keeps the target and ends the edit.
  std::vector<WorkspaceEditEntry> onto;
  onto.push_back(entry(WorkspaceEditKind::RenameFile, "file://" + at("ws/renamed.txt")));
  onto.back().new_uri = "file://" + existing;
  onto.back().rename_options = FileCreateOptions{false, false};
  EXPECT_EQ(error_of(host.apply_workspace_edit_entries(onto)), "File exists (os error 17)");
  EXPECT_EQ(testing::read_whole_file(existing), "keep me");
  // Without options a rename overwrites, so the same entry that was refused now replaces the
  // target.
  onto.back().rename_options.reset();
  EXPECT_TRUE(host.apply_workspace_edit_entries(onto));
  EXPECT_EQ(testing::read_whole_file(existing), "moved");

  // Deletes: a tree when recursive, a file otherwise; failures are passed over.
  dir.write("ws/tree/a.txt", "");
  std::vector<WorkspaceEditEntry> deletes;
  deletes.push_back(entry(WorkspaceEditKind::DeleteFile, "file://" + at("ws/tree")));
  deletes.push_back(entry(WorkspaceEditKind::DeleteFile, "file://" + existing));
  // The delete of the non-empty tree has no options and so is not recursive; it fails silently,
  // and the file after it is still deleted.
  EXPECT_TRUE(host.apply_workspace_edit_entries(deletes));
  EXPECT_TRUE(fs::exists(at("ws/tree/a.txt")));
  EXPECT_FALSE(fs::exists(existing));
  deletes.front().delete_options = FileDeleteOptions{true, false};
  // The second entry's file is already gone by now, which again does not fail the edit.
  EXPECT_TRUE(host.apply_workspace_edit_entries(deletes));
  EXPECT_FALSE(fs::exists(at("ws/tree")));
}

TEST_F(HostFiles, WorkspaceFoldersWatchersAndFileEvents) {
  EXPECT_EQ(host.get_workspace_folders(), std::vector<std::string>{ws});
  EXPECT_EQ(host.get_workspace_name(), std::nullopt);
  // The fallback 9 keeps a failed result from looking like the expected handle 0.
  EXPECT_EQ(host.create_file_system_watcher("**/*").value_or(9), 0u);
  EXPECT_EQ(host.watch_files("**/*").value_or(9), 0u);
  EXPECT_TRUE(host.apply_workspace_edit({}));
  testing::LogCapture logs;
  host.unwatch_files(0);
  host.on_did_create_files({"file:///a", "file:///b"});
  host.on_did_delete_files({});
  host.on_did_rename_files({"file:///a"}, {"file:///c"});
  // The list must match exactly, so unwatch_files logs nothing. URIs are quoted and parted by
  // commas, and an empty list is still logged, as [].
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{R"([wasm-ext] files created: ["file:///a", "file:///b"])",
                                                    "[wasm-ext] files deleted: []",
                                                    R"([wasm-ext] files renamed: ["file:///a"] -> ["file:///c"])"}));
}

}  // namespace
}  // namespace orbin::wasm
