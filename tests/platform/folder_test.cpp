// The file layer on real trees: folders opened by path and below one another, their listings,
// opens confined beneath a folder by either resolver, where a path leads by its links, status,
// removal that keeps links as links, moves, and files replaced by writing beside them.
#include "platform/folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/seccomp.hpp"
#include "support/temp_dir.hpp"

namespace orbin::platform {
namespace {

using orbin::testing::TempDir;

std::map<std::string, EntryKind> listing_of(const Folder& folder, int* error = nullptr) {
  std::map<std::string, EntryKind> out;
  int listed = folder.list([&](std::string_view name, EntryKind kind) {
    EXPECT_TRUE(out.emplace(name, kind).second) << name << " handed on twice";
  });
  if (error) *error = listed;
  return out;
}

TEST(FolderListing, EveryEntryWithItsOwnKindAndEveryCallFromTheStart) {
  TempDir t;
  t.write("file.txt", "f");
  t.mkdir("sub");
  t.symlink("sub", "dir-link");
  t.symlink("nowhere", "dangling");
  ASSERT_EQ(::mkfifo(t.at("fifo").c_str(), 0644), 0);
  auto folder = Folder::open(t.str());
  ASSERT_TRUE(folder) << folder.error();
  const std::map<std::string, EntryKind> expected = {{"file.txt", EntryKind::File},
                                                     {"sub", EntryKind::Directory},
                                                     {"dir-link", EntryKind::Symlink},
                                                     {"dangling", EntryKind::Symlink},
                                                     {"fifo", EntryKind::Other}};
  int error = -1;
  EXPECT_EQ(listing_of(*folder, &error), expected);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(listing_of(*folder), expected);  // listed again from its first entry
}

TEST(FolderListing, ListingsLargerThanOneReadAndListingsInsideAListing) {
  TempDir t;
  // Long names: the listing takes several reads of the system's listing.
  const std::string long_name(200, 'n');
  for (int i = 0; i < 600; ++i) t.write("big/" + long_name + std::to_string(i), "");
  for (const char* name : {"a", "b", "c"}) t.write(std::string("nest/") + name + "/inner", "");
  auto big = Folder::open(t.at("big"));
  ASSERT_TRUE(big);
  EXPECT_EQ(listing_of(*big).size(), 600u);

  // Each entry's own listing read from inside the outer one's callback.
  auto nest = Folder::open(t.at("nest"));
  ASSERT_TRUE(nest);
  std::map<std::string, std::size_t> inner;
  EXPECT_EQ(nest->list([&](std::string_view name, EntryKind) {
    auto sub = nest->open_folder(name, false);
    ASSERT_TRUE(sub);
    inner[std::string(name)] = listing_of(*sub).size();
  }),
            0);
  EXPECT_EQ(inner, (std::map<std::string, std::size_t>{{"a", 1}, {"b", 1}, {"c", 1}}));
}

TEST(FolderOpening, ByPathAndBelowAFolderWithLinksFollowedOnlyWhenAsked) {
  TempDir t;
  t.write("real/inside.txt", "");
  t.symlink("real", "link");
  t.write("plain", "");
  struct Case {
    const char* path;
    bool follow;
    int error;  // 0: opens
  };
  const Case cases[] = {
      {"real", true, 0},         {"link", true, 0},        {"link", false, ENOTDIR},
      {"missing", true, ENOENT}, {"plain", true, ENOTDIR},
  };
  auto top = Folder::open(t.str());
  ASSERT_TRUE(top);
  for (const auto& c : cases) {
    auto by_path = Folder::open(t.at(c.path), c.follow);
    auto below = top->open_folder(c.path, c.follow);
    EXPECT_EQ(by_path ? 0 : by_path.error(), c.error) << c.path;
    EXPECT_EQ(below ? 0 : below.error(), c.error) << c.path;
    if (below) {
      EXPECT_EQ(listing_of(*below).size(), 1u) << c.path;
    }
  }
  // The current folder takes plain paths, relative ones against the process's folder.
  auto through_current = Folder::current().open_folder(t.at("real"), true);
  ASSERT_TRUE(through_current);
  EXPECT_EQ(listing_of(*through_current).count("inside.txt"), 1u);
  // A descriptor opened only as a path names the folder but cannot list it.
  Folder path_only(UniqueFd(::open(t.str().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
  ASSERT_TRUE(path_only);
  EXPECT_EQ(path_only.list([](std::string_view, EntryKind) {}), EBADF);
}

// The content of what opens beneath `folder`, or "errno N" for a refusal.
std::string read_beneath(const Folder& folder, const std::string& relative, int flags = O_RDONLY) {
  auto opened = folder.open_beneath(relative, flags, 0644);
  if (!opened) return "errno " + std::to_string(opened.error());
  char buffer[64];
  ssize_t n = ::read(opened->get(), buffer, sizeof buffer);
  return n < 0 ? "opened" : std::string(buffer, static_cast<std::size_t>(n));
}

class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    force_component_walk(GetParam());
    t.write("root/src/a.ts", "a");
    t.symlink("src/a.ts", "root/to-a");
    t.symlink("/proc/self/cwd", "root/magic");
    auto opened = Folder::open(t.at("root"));
    ASSERT_TRUE(opened);
    root = std::move(*opened);
  }
  void TearDown() override { force_component_walk(false); }

  TempDir t;
  Folder root;
};

// The workspace sandbox's tests hold the full table of links and climbs; these add a link met
// after "..", a link into the kernel's own views, and the folder reopened through the member.
TEST_P(Beneath, InsideIsReachedAndEveryWayOutIsRefused) {
  const std::string exdev = "errno " + std::to_string(EXDEV);
  struct Case {
    const char* relative;
    std::string answer;
  };
  const Case cases[] = {
      {"src/../to-a", "a"},
      {"magic/x", exdev},
      {"magic", exdev},
  };
  for (const auto& c : cases) EXPECT_EQ(read_beneath(root, c.relative), c.answer) << c.relative;
  // The folder itself, opened again.
  auto self = root.open_beneath("", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(self);
  EXPECT_EQ(listing_of(Folder(std::move(*self))).size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Resolvers, Beneath, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

// On a thread whose filter answers openat2 with `error`: what reading `relative` beneath
// `folder` answers, or "no filter".
std::string read_beneath_filtered(const Folder& folder, const std::string& relative, int error) {
  std::string answer = "no filter";
  std::thread filtered([&] {
    if (orbin::testing::refuse_openat2_on_this_thread(error)) answer = read_beneath(folder, relative);
  });
  filtered.join();
  return answer;
}

TEST(BeneathFallback, TheWalkIsTakenForGoodWhereOpenat2IsRefusedAndOtherFailuresPassThrough) {
  TempDir t;
  t.write("root/a.txt", "a");
  t.write("outside/secret", "s");
  t.symlink("../outside", "root/out");
  auto root = Folder::open(t.at("root"));
  ASSERT_TRUE(root);
  // A failure openat2 answers for a path of its own is that path's answer: nothing is remembered.
  force_component_walk(false);
  const std::string not_recoverable = "errno " + std::to_string(ENOTRECOVERABLE);
  EXPECT_EQ(read_beneath_filtered(*root, "a.txt", ENOTRECOVERABLE), not_recoverable);
  for (int error : {ENOSYS, EPERM, EINVAL, E2BIG}) {
    SCOPED_TRACE(error);
    force_component_walk(false);
    EXPECT_EQ(read_beneath_filtered(*root, "a.txt", error), "a");
    EXPECT_EQ(read_beneath_filtered(*root, "out/secret", error), "errno " + std::to_string(EXDEV));
    // Remembered: openat2 is not asked again, so even a failure of its own no longer comes back.
    EXPECT_EQ(read_beneath_filtered(*root, "a.txt", ENOTRECOVERABLE), "a");
  }
  force_component_walk(false);
  EXPECT_EQ(read_beneath_filtered(*root, "a.txt", ENOTRECOVERABLE), not_recoverable);
}

// The errors that tell of a refused openat2 also come from files of their own (EPERM for a write
// to an immutable file): one such answer switched every confined open of the process to the
// walk for good, at several times its cost. Only openat2 refused as a whole does.
TEST(BeneathFallback, AFileThatRefusesItsOpenLeavesOpenat2InUse) {
  TempDir t;
  t.write("root/a.txt", "a");
  t.write("locked/file", "l");
  auto root = Folder::open(t.at("root"));
  auto locked = Folder::open(t.at("locked"));
  ASSERT_TRUE(root && locked);
  for (int error : {EPERM, EINVAL, ENOSYS, E2BIG}) {
    SCOPED_TRACE(error);
    force_component_walk(false);
    std::string answer = "no filter";
    std::thread filtered([&] {
      if (orbin::testing::refuse_openat2_beneath_on_this_thread(locked->fd(), error))
        answer = read_beneath(*locked, "file", O_RDWR);
    });
    filtered.join();
    // The file's answer, not the walk's success.
    EXPECT_EQ(answer, "errno " + std::to_string(error));
    // Not remembered: openat2 is still asked, so a failure of its own still comes back.
    EXPECT_EQ(read_beneath_filtered(*root, "a.txt", ENOTRECOVERABLE), "errno " + std::to_string(ENOTRECOVERABLE));
  }
  force_component_walk(false);
}

TEST(PhysicalPath, EveryLinkFollowedAsFarAsThePathExists) {
  TempDir t;
  t.write("real/deep/file", "");
  t.symlink("real", "link");
  t.symlink("link/deep", "chain");
  t.symlink(t.at("real"), "absolute");
  t.symlink("loop", "loop");
  const std::string real = t.path().lexically_normal().string();
  auto physical = [](const std::string& path) {
    auto resolved = physical_path(path);
    if (!resolved) return "errno " + std::to_string(resolved.error());
    return resolved->text() + (resolved->exists ? "" : " (missing)");
  };
  struct Case {
    std::string path, answer;
  };
  const Case cases[] = {
      {t.at("real/deep/file"), real + "/real/deep/file"},
      {t.at("link/deep/file"), real + "/real/deep/file"},
      {t.at("chain/file"), real + "/real/deep/file"},
      {t.at("absolute/deep"), real + "/real/deep"},
      {t.at("chain/../x"), real + "/real/x (missing)"},  // ".." after a link: where it led
      {t.at("link/./new/../more"), real + "/real/more (missing)"},
      {t.at("loop"), "errno " + std::to_string(ELOOP)},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(physical(c.path), c.answer) << c.path;
}

namespace fs = std::filesystem;

TEST(FolderStatus, FollowsAFinalLinkOnlyWhenAskedAndTellsAFolderItself) {
  TempDir t;
  t.write("d/file.txt", "12345");
  t.symlink("file.txt", "d/link");
  auto d = Folder::open(t.at("d"));
  ASSERT_TRUE(d);
  struct Case {
    const char* path;
    bool follow;
    EntryKind kind;
    std::uint64_t size;
  };
  const Case cases[] = {{"file.txt", false, EntryKind::File, 5},
                        {"link", true, EntryKind::File, 5},
                        {"link", false, EntryKind::Symlink, 8},
                        {"", false, EntryKind::Directory, 0}};
  for (const auto& c : cases) {
    auto st = d->status(c.path, c.follow);
    ASSERT_TRUE(st) << c.path;
    EXPECT_EQ(st->kind(), c.kind) << c.path;
    if (c.kind != EntryKind::Directory) {
      EXPECT_EQ(st->size, c.size) << c.path;
    }
  }
  auto by_name = d->status("file.txt", false);
  auto through_link = d->status("link", true);
  auto opened = d->open_at("file.txt", O_PATH);
  ASSERT_TRUE(by_name && through_link && opened);
  auto of_descriptor = status_of(opened->get());
  ASSERT_TRUE(of_descriptor);
  EXPECT_TRUE(by_name->same_file(*through_link));
  EXPECT_TRUE(by_name->same_file(*of_descriptor));
  EXPECT_EQ(by_name->links, 1u);
  EXPECT_GT(by_name->modified.tv_sec, 1'600'000'000);
  if (by_name->born) {
    EXPECT_LE(by_name->born->tv_sec, by_name->modified.tv_sec + 1);
  }
  EXPECT_EQ(d->status("missing", true).error(), ENOENT);
  EXPECT_EQ(d->check_access("file.txt", R_OK), 0);
  EXPECT_EQ(d->check_access("missing", F_OK), ENOENT);
  EXPECT_EQ(d->check_access("file.txt/x", F_OK), ENOTDIR);
}

TEST(FolderRemoval, ATreeGoesWithoutEverFollowingALinkAndALinkGoesAsALink) {
  TempDir t;
  t.write("outside/kept.txt", "keep");
  t.write("root/tree/a/b.txt", "b");
  t.symlink("../../outside", "root/tree/out");
  t.symlink("../../outside", "root/tree/a/deeper-out");
  t.symlink("../outside", "root/link-to-outside");
  t.write("root/file", "f");
  t.write("root/full/x", "x");
  auto root = Folder::open(t.at("root"));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->remove_tree("tree"), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.at("root/tree"))));
  EXPECT_EQ(root->remove_tree("link-to-outside"), 0);
  EXPECT_FALSE(fs::is_symlink(t.at("root/link-to-outside")));
  EXPECT_EQ(orbin::testing::read_whole_file(t.at("outside/kept.txt")), "keep");
  // A trailing "/" or "/." would have the kernel follow the link into what it leads to.
  t.symlink("../outside", "root/named-on");
  EXPECT_EQ(root->remove_tree("named-on/"), ENOTDIR);
  EXPECT_EQ(root->remove_tree("named-on//"), ENOTDIR);
  EXPECT_EQ(root->remove_tree("named-on/."), EINVAL);
  EXPECT_EQ(root->remove_tree("full/.."), EINVAL);
  EXPECT_EQ(root->remove_all("named-on/."), EINVAL);
  EXPECT_EQ(orbin::testing::read_whole_file(t.at("outside/kept.txt")), "keep");
  EXPECT_TRUE(fs::is_symlink(t.at("root/named-on")));
  EXPECT_EQ(root->remove_file("named-on"), 0);
  t.write("root/slashed/y", "y");
  EXPECT_EQ(root->remove_tree("slashed/"), 0);
  EXPECT_FALSE(fs::exists(t.at("root/slashed")));

  EXPECT_EQ(root->remove_tree("file"), ENOTDIR);
  EXPECT_EQ(root->remove_tree("missing"), ENOENT);
  EXPECT_EQ(root->remove_folder("full"), ENOTEMPTY);
  EXPECT_EQ(root->remove_file("full"), EISDIR);
  EXPECT_EQ(root->remove_file("file"), 0);
  EXPECT_EQ(root->remove_file("full/x"), 0);
  EXPECT_EQ(root->remove_folder("full"), 0);
  EXPECT_TRUE(fs::is_empty(t.at("root")));
}

TEST(FolderMoves, ReplaceOnlyWhenAskedAndFoldersMadeOneOrAllAtOnce) {
  TempDir t;
  t.write("a/one", "1");
  t.write("b/two", "2");
  auto a = Folder::open(t.at("a"));
  auto b = Folder::open(t.at("b"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->rename("one", *b, "two", false), EEXIST);
  EXPECT_EQ(orbin::testing::read_whole_file(t.at("b/two")), "2");
  EXPECT_EQ(a->rename("one", *b, "two", true), 0);
  EXPECT_EQ(orbin::testing::read_whole_file(t.at("b/two")), "1");
  EXPECT_FALSE(fs::exists(t.at("a/one")));

  EXPECT_EQ(a->make_folder("new"), 0);
  EXPECT_EQ(a->make_folder("new"), EEXIST);
  EXPECT_EQ(a->make_folder("x/y"), ENOENT);
  EXPECT_EQ(make_folders(t.at("a/x/y/z")), 0);
  EXPECT_EQ(make_folders(t.at("a/x/y/z")), 0);  // there already
  EXPECT_TRUE(fs::is_directory(t.at("a/x/y/z")));
  EXPECT_EQ(make_folders(t.at("b/two/sub")), ENOTDIR);
}

TEST(FolderReplacement, TheNewFileTakesThePlaceOnlyAtTheCommitAndOtherLinksKeepTheOldContent) {
  TempDir t;
  std::string file = t.write("d/file", "old");
  ASSERT_EQ(::link(file.c_str(), t.at("other-link").c_str()), 0);
  auto d = Folder::open(t.at("d"));
  ASSERT_TRUE(d);
  {
    auto replacement = d->replacement("file", 0600);
    ASSERT_TRUE(replacement);
    ASSERT_TRUE(write_all(replacement->fd(), "new"));
    EXPECT_EQ(orbin::testing::read_whole_file(file), "old");  // nothing changes before the commit
    EXPECT_EQ(replacement->set_mode(0640), 0);
    EXPECT_EQ(replacement->commit(true), 0);
  }
  EXPECT_EQ(orbin::testing::read_whole_file(file), "new");
  EXPECT_EQ(orbin::testing::read_whole_file(t.at("other-link")), "old");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
  {
    // Never committed: the new file is gone again, the old one as it was.
    auto abandoned = d->replacement("file", 0600);
    ASSERT_TRUE(abandoned);
    ASSERT_TRUE(write_all(abandoned->fd(), "lost"));
  }
  {
    // A commit that cannot rename (a folder is in the way) removes the new file.
    t.mkdir("d/folder/inside");
    auto blocked = Folder::current().replacement(t.at("d/folder"), 0600);
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->commit(), EISDIR);
  }
  EXPECT_EQ(orbin::testing::read_whole_file(file), "new");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(t.at("d"))) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"file", "folder"}));
}

TEST(FolderRemoval, RemoveAllTakesWhateverIsThereAndNothingThereIsNoFailure) {
  TempDir t;
  t.write("outside/kept.txt", "keep");
  t.write("root/tree/a/b.txt", "b");
  t.symlink("../../outside", "root/tree/out");
  t.write("root/file", "f");
  t.symlink("../outside", "root/folder-link");
  t.symlink("nowhere", "root/dangling");
  auto root = Folder::open(t.at("root"));
  ASSERT_TRUE(root);
  struct Case {
    const char* path;
    int error;
  };
  const Case cases[] = {
      {"file/below", 0},  // nothing there: a file is in the way (ENOTDIR)
      {"missing", 0},     // nothing there (ENOENT)
      {"tree", 0},       {"file", 0}, {"folder-link", 0}, {"dangling", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(root->remove_all(c.path), c.error) << c.path;
    EXPECT_FALSE(root->status(c.path, false)) << c.path;
  }
  EXPECT_TRUE(fs::is_empty(t.at("root")));
  EXPECT_EQ(orbin::testing::read_whole_file(t.at("outside/kept.txt")), "keep");

  // A folder whose entries cannot be removed: the first failure, and the folder stays (root
  // removes them all the same).
  if (!orbin::testing::running_as_root()) {
    t.write("root/locked/inner", "i");
    fs::permissions(t.at("root/locked"), fs::perms(0555));
    EXPECT_EQ(root->remove_all("locked"), EACCES);
    EXPECT_TRUE(fs::exists(t.at("root/locked/inner")));
  }
}

TEST(FolderMoves, AnExchangeSwapsBothNamesInOneStepAndNeedsBoth) {
  TempDir t;
  t.write("a/folder/inside", "in");
  t.write("b/file", "f");
  auto a = Folder::open(t.at("a"));
  auto b = Folder::open(t.at("b"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->exchange("folder", *b, "file"), 0);
  EXPECT_EQ(orbin::testing::read_whole_file(t.at("a/folder")), "f");
  EXPECT_EQ(orbin::testing::read_whole_file(t.at("b/file/inside")), "in");
  EXPECT_EQ(a->exchange("folder", *b, "missing"), ENOENT);
  EXPECT_EQ(orbin::testing::read_whole_file(t.at("a/folder")), "f");
}

TEST(FolderModes, TheModeIsSetThroughAFinalLink) {
  TempDir t;
  std::string file = t.write("d/file", "");
  t.symlink("file", "d/link");
  auto d = Folder::open(t.at("d"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->set_mode("file", 0640), 0);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
  EXPECT_EQ(d->set_mode("link", 0604), 0);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0604));
  EXPECT_EQ(d->set_mode("missing", 0600), ENOENT);
}

TEST(FolderMaking, UniqueFoldersAreNewAndPrivateAndTheCurrentFolderIsTheSystems) {
  TempDir t;
  const std::string prefix = t.at("stage-");
  auto first = make_unique_folder(prefix);
  auto second = make_unique_folder(prefix);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  for (const auto& made : {*first, *second}) {
    EXPECT_TRUE(made.starts_with(prefix)) << made;
    EXPECT_EQ(made.size(), prefix.size() + 6) << made;
    EXPECT_TRUE(fs::is_directory(made)) << made;
    EXPECT_EQ(fs::status(made).permissions(), fs::perms(0700)) << made;
  }
  EXPECT_EQ(make_unique_folder(t.at("missing/stage-")).error(), ENOENT);

  auto current = current_folder_path();
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, fs::current_path().string());
}

TEST(CanonicalPath, ThePhysicalPathOnlyWhereTheSystemResolvesThePathAsTheLibraryDoes) {
  TempDir t;
  t.write("real/deep/file", "");
  t.symlink("real", "link");
  t.symlink("link/deep", "chain");
  t.symlink(t.at("real"), "absolute");
  t.symlink("nowhere", "dangling");
  t.symlink("loop", "loop");
  const std::string real = t.path().lexically_normal().string();
  // Each path against the standard library's resolution of it, and the answer written out.
  struct Case {
    std::string path, answer;
  };
  const Case cases[] = {
      {t.at("real/deep/file"), real + "/real/deep/file"},
      {t.at("chain/file"), real + "/real/deep/file"},
      {t.at("absolute/deep/../deep/./file"), real + "/real/deep/file"},
      {t.at("chain/.."), real + "/real"},  // ".." after a link: where it led
      {t.at("real/deep/"), real + "/real/deep"},
      {t.at("real/missing"), "errno " + std::to_string(ENOENT)},
      {t.at("dangling"), "errno " + std::to_string(ENOENT)},
      {t.at("real/deep/file/.."), "errno " + std::to_string(ENOTDIR)},
      {t.at("real/deep/file/"), "errno " + std::to_string(ENOTDIR)},
      {t.at("real/deep/file/x"), "errno " + std::to_string(ENOTDIR)},
      {t.at("loop"), "errno " + std::to_string(ELOOP)},
      {"", "errno " + std::to_string(EINVAL)},
      {"/", "/"},
  };
  auto answer = [](const ErrnoOr<std::string>& resolved) {
    return resolved ? *resolved : "errno " + std::to_string(resolved.error());
  };
  auto library = [](const std::string& path) {
    std::error_code ec;
    auto resolved = fs::canonical(path, ec);
    return ec ? "errno " + std::to_string(ec.value()) : resolved.string();
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer(canonical_path(c.path)), c.answer) << c.path;
    EXPECT_EQ(library(c.path), c.answer) << c.path;
  }
  // A relative path from the current folder.
  auto relative = canonical_path(".");
  ASSERT_TRUE(relative);
  EXPECT_EQ(*relative, fs::canonical(".").string());
}

}  // namespace
}  // namespace orbin::platform
