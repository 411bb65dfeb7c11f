/*
 * Runs walk() over small trees made in a temporary folder and checks the entries that come back:
 * their order, kinds, depths, names and paths. Tests build their settings with options() and
 * adjust them where needed; relative_paths() then strips the root, so that two walks or a walk and
 * a literal list can be compared. The Walker tests mostly start from a path, the FolderWalk ones
 * from an open Folder, where a visit callback can also decide what is reported and entered. Where
 * siblings may come in either order, results are sorted or put in a map first.
 */
#include "platform/walker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/watching.hpp"

namespace orbin::platform {
namespace {

using orbin::testing::TempDir;

// With no arguments beyond the depth, nothing is filtered out and the walk may run in parallel.
// Tests that compare the two modes pass an empty filter explicitly to reach the last parameter.
WalkOptions options(std::size_t max_depth, std::function<bool(std::string_view, EntryKind)> keep = {},
                    bool parallel = true) {
  WalkOptions o;
  o.max_depth = max_depth;
  o.keep = std::move(keep);
  o.parallel = parallel;
  return o;
}

// The root becomes "" and the rest lose the root and one separator: with root "/t/x", "/t/x/a/f"
// gives "a/f". Other paths must therefore start with the root and a slash. Order is kept, so
// comparing two results compares the walk order too.
std::vector<std::string> relative_paths(const std::vector<WalkEntry>& entries, const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path == root ? "" : e.path.substr(root.size() + 1));
  return out;
}

// Every folder's contents follow its own entry and are contiguous: pre-order.
void expect_pre_order(const std::vector<WalkEntry>& entries) {
  // `open` is the chain of folders from the root down to the current one; `closed` holds those
  // whose run of entries has ended.
  std::set<std::string> closed;
  std::vector<std::string> open;
  for (const auto& e : entries) {
    std::string parent = e.path.substr(0, e.path.rfind('/'));
    // Leaving a folder pops it for good. After /r, /r/a, /r/a/b, the entry /r/top.txt pops /r/a/b
    // and /r/a; a later /r/a/x would find no /r/a, empty the stack and fail below.
    while (!open.empty() && open.back() != parent) {
      closed.insert(open.back());
      open.pop_back();
    }
    // The root is told apart by address because its parent is not in the list, so the loop has to
    // iterate by reference.
    if (&e != &entries.front()) {
      ASSERT_FALSE(open.empty()) << e.path << " comes outside its parent's run";
      EXPECT_FALSE(closed.count(e.path)) << e.path;
    }
    // Links are not pushed, so an entry listed below a link fails the check as one without an open
    // parent.
    if (e.kind == EntryKind::Directory) open.push_back(e.path);
  }
}

TEST(Walker, PreOrderWithKindsDepthsAndNames) {
  TempDir t;
  t.write("a/one.txt", "1");
  t.write("a/b/two.txt", "2");
  t.write("a/b/c/three.txt", "3");
  t.write("top.txt", "t");
  // The target comes first, then the place of the link. The three links lead to a sibling folder,
  // to themselves and back to the root; each has to appear once, as a leaf.
  t.symlink("a", "link-to-a");
  t.symlink("loop", "loop");
  t.symlink(t.str(), "a/back-to-root");
  auto entries = walk(t.str(), options(20));
  expect_pre_order(entries);
  // A map drops the order, which the pre-order check has covered already, and leaves the result
  // independent of how siblings are listed.
  std::map<std::string, std::pair<EntryKind, std::uint32_t>> seen;
  for (const auto& e : entries) seen[e.path.substr(t.str().size())] = {e.kind, e.depth};
  std::map<std::string, std::pair<EntryKind, std::uint32_t>> expected{
      {"", {EntryKind::Directory, 0}},
      {"/a", {EntryKind::Directory, 1}},
      {"/a/one.txt", {EntryKind::File, 2}},
      {"/a/b", {EntryKind::Directory, 2}},
      {"/a/b/two.txt", {EntryKind::File, 3}},
      {"/a/b/c", {EntryKind::Directory, 3}},
      {"/a/b/c/three.txt", {EntryKind::File, 4}},
      {"/a/back-to-root", {EntryKind::Symlink, 2}},
      {"/top.txt", {EntryKind::File, 1}},
      {"/link-to-a", {EntryKind::Symlink, 1}},
      {"/loop", {EntryKind::Symlink, 1}},
  };
  EXPECT_EQ(seen, expected);
  // The map would merge a path reported twice; comparing the counts reveals it.
  EXPECT_EQ(entries.size(), expected.size());
  EXPECT_EQ(entries.front().path, t.str());
  for (const auto& e : entries)
    if (e.path != t.str()) {
      EXPECT_EQ(e.name(), e.path.substr(e.path.rfind('/') + 1));
    }
}

TEST(Walker, ParallelAndSequentialWalksAgree) {
  TempDir t;
  for (int i = 0; i < 30; ++i)
    for (int j = 0; j < 5; ++j) t.write("d" + std::to_string(i) + "/s" + std::to_string(j) + "/f.txt", "x");
  auto parallel = walk(t.str(), options(20, {}, true));
  auto sequential = walk(t.str(), options(20, {}, false));
  // Whole vectors are compared, so the parallel walk has to give the same order as the sequential
  // one, not just the same set.
  EXPECT_EQ(relative_paths(parallel, t.str()), relative_paths(sequential, t.str()));
  // The root, then 30 folders that each bring themselves, 5 subfolders and 5 files: 1 + 30 * 11 =
  // 331.
  EXPECT_EQ(parallel.size(), 1u + 30 * (1 + 5 * 2));
  expect_pre_order(parallel);
}

TEST(Walker, DepthLimitReportsButDoesNotEnterTheLastLevel) {
  TempDir t;
  std::string rel;
  // Builds one chain, d1/d2/.../d21, a level deeper than the limit used below.
  for (int i = 1; i <= 21; ++i) rel += (i > 1 ? "/" : "") + std::string("d") + std::to_string(i);
  t.mkdir(rel);
  auto entries = walk(t.str(), options(20));
  std::uint32_t deepest = 0;
  for (const auto& e : entries) deepest = std::max(deepest, e.depth);
  EXPECT_EQ(deepest, 20u);
  // The root at depth 0 and d1 to d20 make 21 entries. d20 sits at the limit, so it is listed but
  // its child d21 is not.
  EXPECT_EQ(entries.size(), 21u);
  EXPECT_EQ(entries.back().name(), "d20");
  EXPECT_EQ(walk(t.str(), options(0)).size(), 1u);
}

TEST(Walker, FilterAppliesToTheRootAndPrunesFolders) {
  TempDir t;
  t.write("keep/a.txt", "a");
  t.write("skip/b.txt", "b");
  t.write("skip.txt", "c");
  // Both name and kind have to match, so the file skip.txt stays while the folder skip goes,
  // together with all it holds.
  auto no_skip_dirs = [](std::string_view name, EntryKind kind) {
    return !(kind == EntryKind::Directory && name == "skip");
  };
  auto rel = relative_paths(walk(t.str(), options(20, no_skip_dirs)), t.str());
  std::sort(rel.begin(), rel.end());
  EXPECT_EQ(rel, (std::vector<std::string>{"", "keep", "keep/a.txt", "skip.txt"}));
  // The root's own name is tested too, unless the root is kept whatever its name: then the
  // filter still prunes below it, in a walk from the path and from the open folder alike.
  auto root_skipped = walk(t.at("skip"), options(20, no_skip_dirs));
  EXPECT_TRUE(root_skipped.empty());
  // Gives the kept root a child of the same name: b.txt has to survive while skip/skip and its
  // c.txt are pruned, which shows that the exemption covers the root alone.
  t.write("skip/skip/c.txt", "c");
  WalkOptions keeping_root = options(20, no_skip_dirs);
  keeping_root.keep_root = true;
  auto start = Folder::open(t.at("skip"));
  ASSERT_TRUE(start);
  for (const auto& kept : {walk(t.at("skip"), keeping_root), walk(*start, t.at("skip"), keeping_root)}) {
    rel = relative_paths(kept, t.at("skip"));
    std::sort(rel.begin(), rel.end());
    EXPECT_EQ(rel, (std::vector<std::string>{"", "b.txt"}));
  }
}

TEST(Walker, RootLinkIsFollowedAndRootFileIsASingleEntry) {
  TempDir t;
  t.write("real/x.txt", "x");
  t.symlink(t.at("real"), "alias");
  auto via_link = walk(t.at("alias"), options(20));
  ASSERT_EQ(via_link.size(), 2u);
  EXPECT_EQ(via_link[0].kind, EntryKind::Directory);
  // Paths below a linked root are spelled through the link, not through the folder it leads to.
  EXPECT_EQ(via_link[1].path, t.at("alias") + "/x.txt");
  auto file = walk(t.at("real/x.txt"), options(20));
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].kind, EntryKind::File);
  EXPECT_EQ(file[0].name(), "x.txt");
  // A root that does not exist gives an empty result rather than an error.
  EXPECT_TRUE(walk(t.at("missing"), options(20)).empty());
}

TEST(Walker, RootWithTrailingSeparatorJoinsWithoutDoubling) {
  TempDir t;
  t.write("f.txt", "f");
  auto entries = walk(t.str() + "/", options(20));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].path, t.str() + "/f.txt");
}

TEST(Walker, UnreadableFolderIsReportedButNotEntered) {
  TempDir t;
  t.write("closed/secret.txt", "s");
  ::chmod(t.at("closed").c_str(), 0);
  // Root reads every folder: this thread gives up that power, and the walk stays on it (the
  // pool's threads keep theirs), so that the refusal is real here too.
  const bool root = orbin::testing::running_as_root();
  orbin::testing::WithoutPermissionOverride as_a_user;
  for (bool parallel : root ? std::vector<bool>{false} : std::vector<bool>{true, false}) {
    auto rel = relative_paths(walk(t.str(), options(20, {}, parallel)), t.str());
    EXPECT_EQ(std::count(rel.begin(), rel.end(), "closed/secret.txt"), 0) << (parallel ? "parallel" : "sequential");
    // The folder's own entry comes from listing its parent, so it has to be there although its
    // contents cannot be read.
    EXPECT_EQ(std::count(rel.begin(), rel.end(), "closed"), 1) << (parallel ? "parallel" : "sequential");
  }
}

TEST(Walker, ALimitKeepsTheFirstEntriesInWalkOrder) {
  TempDir t;
  for (int i = 0; i < 6; ++i) t.write("d" + std::to_string(i) + "/f.txt", "x");
  for (bool parallel : {true, false}) {
    auto all = relative_paths(walk(t.str(), options(20, {}, parallel)), t.str());
    WalkOptions limited = options(20, {}, parallel);
    // The tree has 13 entries, so the limits cover none, the root alone, a cut in the middle, and
    // 16, which is more than there are. Zero means no entries, not "no limit".
    for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{5}, all.size() + 3}) {
      limited.limit = limit;
      auto first = relative_paths(walk(t.str(), limited), t.str());
      // The smaller of limit and size keeps the end iterator inside `all` when the limit exceeds
      // the tree.
      EXPECT_EQ(first, std::vector<std::string>(all.begin(), all.begin() + std::min(limit, all.size())))
          << limit << (parallel ? " parallel" : " sequential");
    }
  }
}

// The walk from an open folder: the same entries as the walk from its path, each folder
// entered through the one holding it.
TEST(FolderWalk, TheSameWalkAsFromThePath) {
  TempDir t;
  t.write("a/one.txt", "1");
  t.write("a/b/two.txt", "2");
  t.write("top.txt", "t");
  t.symlink("a", "link-to-a");
  auto start = Folder::open(t.str());
  ASSERT_TRUE(start);
  // Depth 0 gives the root alone, 1 adds its direct children, and 20 reaches the whole tree.
  for (std::size_t depth : {0, 1, 20}) {
    auto by_path = walk(t.str(), options(depth, {}, false));
    auto from_folder = walk(*start, t.str(), options(depth));
    // The sizes have to match before the loop indexes both vectors; the entries are then compared
    // position by position, order included.
    ASSERT_EQ(from_folder.size(), by_path.size()) << depth;
    for (std::size_t i = 0; i < by_path.size(); ++i) {
      EXPECT_EQ(from_folder[i].path, by_path[i].path);
      EXPECT_EQ(from_folder[i].name(), by_path[i].name());
      EXPECT_EQ(from_folder[i].kind, by_path[i].kind);
      EXPECT_EQ(from_folder[i].depth, by_path[i].depth);
    }
  }
}

TEST(FolderWalk, VisitDecidesWhatIsReportedAndEnteredAndOnlyReportedEntriesCountToTheLimit) {
  TempDir t;
  t.write("a/x.md", "");
  t.write("a/y.txt", "");
  t.write("skipped/z.md", "");
  t.write("b/w.md", "");
  t.write("target.md", "");
  t.symlink("target.md", "link.md");
  t.symlink("a", "link-to-a.md");
  auto start = Folder::open(t.str());
  ASSERT_TRUE(start);
  using Visit = WalkOptions::Visit;
  std::vector<std::string> visited;
  WalkOptions o = options(20);
  o.visit = [&](const WalkEntry& e, const Folder& holder) {
    visited.push_back(std::string(e.name()));
    // Enter walks into a folder without listing it, which is why neither the root nor "a" and "b"
    // are among the results.
    if (e.kind == EntryKind::Directory) return e.name() == "skipped" ? Visit::Skip : Visit::Enter;
    // Files ending in ".md", links counted as the file they lead to, looked at through the holder.
    auto leads_to = holder.status(e.name(), true);
    bool file = leads_to && leads_to->kind() == EntryKind::File;
    return file && e.name().ends_with(".md") ? Visit::Report : Visit::Skip;
  };
  auto reported = relative_paths(walk(*start, t.str(), o), t.str());
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::string>{"a/x.md", "b/w.md", "link.md", "target.md"}));
  EXPECT_EQ(std::count(visited.begin(), visited.end(), "z.md"), 0);  // a skipped folder is not entered

  // With a limit, the walk stops at the entry that reaches it: nothing after is looked at.
  o.limit = 2;
  visited.clear();
  auto first_two = walk(*start, t.str(), o);
  ASSERT_EQ(first_two.size(), 2u);
  // The last name looked at has to be the second one reported; a walk that went on and trimmed its
  // result afterwards would have visited more.
  EXPECT_EQ(visited.back(), first_two.back().name());
  o.limit = 0;
  EXPECT_TRUE(walk(*start, t.str(), o).empty());
}

TEST(FolderWalk, AFolderSwappedForALinkMeanwhileIsNotFollowed) {
  TempDir t;
  t.write("root/a/f.txt", "");
  t.write("root/b/g.txt", "");
  t.write("outside/secret.txt", "");
  auto start = Folder::open(t.at("root"));
  ASSERT_TRUE(start);
  // Once the walk is inside the first folder, the other one (listed as a folder already) is
  // swapped for a link leading out.
  bool swapped = false;
  WalkOptions o = options(20);
  o.visit = [&](const WalkEntry& e, const Folder&) {
    // The first entry at depth 2 is a file in whichever folder was entered first, so the test
    // works for either listing order. The flag limits the swap to one.
    if (e.depth == 2 && !swapped) {
      swapped = true;
      std::string other = e.path.find("/a/") != std::string::npos ? t.at("root/b") : t.at("root/a");
      std::filesystem::rename(other, t.at("moved-away"));
      std::filesystem::create_directory_symlink(t.at("outside"), other);
    }
    // For a folder, Report both lists it and walks into it.
    return WalkOptions::Visit::Report;
  };
  auto entries = relative_paths(walk(*start, t.at("root"), o), t.at("root"));
  // Without the swap, the checks below would prove nothing.
  ASSERT_TRUE(swapped);
  for (const auto& path : entries) EXPECT_EQ(path.find("secret"), std::string::npos) << path;
  EXPECT_EQ(entries.size(), 4u);  // the root, both folders, the first one's file
}

TEST(Walker, RootNames) {
  struct Case {
    std::string root, name;
  };
  // Trailing separators and a final "." are dropped, so "a//b//" gives "b" and "a/." gives "a".
  // Where no plain name remains at the end, as in "/", "./" or "a/..", the root comes back as
  // written; ".." is not resolved.
  for (const Case& c : std::vector<Case>{{"src/", "src"},
                                         {"a/.", "a"},
                                         {"/home/me/proj", "proj"},
                                         {".", "."},
                                         {"..", ".."},
                                         {"/", "/"},
                                         {"a/..", "a/.."},
                                         {"./", "./"},
                                         {".config", ".config"},
                                         {"a//b//", "b"}})
    EXPECT_EQ(root_name(c.root), c.name) << c.root;
}

}  // namespace
}  // namespace orbin::platform
