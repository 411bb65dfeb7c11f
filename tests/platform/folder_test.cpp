// The file layer on real trees: folders opened by path and below one another, and their listings.
#include "platform/folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace orbin::platform
