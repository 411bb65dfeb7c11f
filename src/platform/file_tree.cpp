/*
 * Empties an open folder depth first, working through descriptors rather than full paths, so that
 * each removal applies to an entry of the very folder that was opened.
 */
#include "platform/file_tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/folder.hpp"

namespace orbin::platform {
namespace {

int remove_all_in(const Folder& folder) {
  std::vector<std::pair<std::string, EntryKind>> entries;
  int listed = folder.list([&](std::string_view name, EntryKind kind) { entries.emplace_back(name, kind); });
  for (const auto& [name, kind] : entries) {
    if (kind != EntryKind::Directory) {
      if (::unlinkat(folder.fd(), name.c_str(), 0) == 0) continue;
      // Either errno can mean the entry is a folder after all, so it is tried as one.
      if (errno != EISDIR && errno != EPERM) return errno;
    }
    auto sub = folder.open_folder(name, false);
    if (!sub) {
      if (sub.error() != ENOTDIR && sub.error() != ELOOP) return sub.error();
      if (::unlinkat(folder.fd(), name.c_str(), 0) != 0) return errno;
      continue;
    }
    if (int error = remove_all_in(*sub)) return error;
    if (::unlinkat(folder.fd(), name.c_str(), AT_REMOVEDIR) != 0) return errno;
  }
  // A listing cut short is reported last, after the entries it did give were removed.
  return listed;
}

}  // namespace

int remove_contents(int fd) { return remove_all_in(Folder{UniqueFd(fd)}); }

}  // namespace orbin::platform
