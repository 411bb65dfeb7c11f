#include "update/installer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "core/os_error.hpp"
#include "update/archive.hpp"
#include "update/install_list.hpp"

namespace orbin::update {
namespace {

namespace fs = std::filesystem;

// A folder beside `install_dir` that nobody else has, on the same file system so that the
// final rename cannot become a copy.
Result<fs::path> new_folder_beside(const fs::path& install_dir, std::string_view purpose) {
  std::string pattern =
      (install_dir.parent_path() / fmt::format(".{}-{}-XXXXXX", install_dir.filename().string(), purpose)).string();
  if (!::mkdtemp(pattern.data()))
    return fail(fmt::format("cannot make a folder beside the install folder: {}", last_os_error()));
  return fs::path(pattern);
}

// Only our own folders beside the install are removed; one left behind is never used again.
void remove_tree(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Swaps the two folders' names in one step and answers where the old folder now lies. Where
// the file system cannot exchange names, the install folder is moved aside first and moved
// back if the new one cannot take its place.
Result<fs::path> swap_into_place(const fs::path& fresh, const fs::path& install_dir) {
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) == 0) return fresh;
  if (errno != EINVAL && errno != ENOSYS)
    return fail(fmt::format("cannot move the update into place: {}", last_os_error()));
  auto aside = new_folder_beside(install_dir, "old");
  if (!aside) return fail(aside.error());
  // Renaming a folder over an empty one replaces it.
  if (::rename(install_dir.c_str(), aside->c_str()) != 0) {
    std::string cause = last_os_error();
    remove_tree(*aside);
    return fail(fmt::format("cannot move the update into place: {}", cause));
  }
  if (::rename(fresh.c_str(), install_dir.c_str()) != 0) {
    std::string cause = last_os_error();
    if (::rename(aside->c_str(), install_dir.c_str()) != 0)
      return fail(fmt::format("cannot move the update into place: {}; the old install is kept at {}: {}", cause,
                              aside->string(), last_os_error()));
    return fail(fmt::format("cannot move the update into place: {}", cause));
  }
  return aside;
}

// The unpacked release must pass the check the next update makes of it.
Result<void> check_unpacked(const fs::path& fresh) {
  auto own = check_own_folder(fresh);
  if (own) return {};
  switch (own.error().kind) {
    case FolderRefusal::Kind::NoList:
      return fail(fmt::format("the update archive holds no list of its entries ({})", kInstallListName));
    case FolderRefusal::Kind::Unlisted:
      return fail(fmt::format("the update archive's list of entries does not name '{}'", own.error().detail));
    case FolderRefusal::Kind::Unreadable:
      break;
  }
  return fail(fmt::format("the update cannot be unpacked: {}", own.error().detail));
}

Result<void> check_writable(const fs::path& folder, const fs::path& path) {
  // The new folder is made beside the install folder and renamed over it, which needs both.
  if (::access(path.c_str(), W_OK | X_OK) == 0) return {};
  return fail(
      fmt::format("this copy of Orbin at {} cannot be replaced: {} is not writable: {}; install updates by hand",
                  folder.string(), path.string(), last_os_error()));
}

}  // namespace

Result<fs::path> check_install_folder(const fs::path& install_dir) {
  std::error_code ec;
  fs::path folder = fs::canonical(install_dir, ec);
  if (ec || !fs::is_directory(folder))
    return fail(fmt::format("the install folder {} is missing: {}", install_dir.string(), os_error_text(ec)));
  if (auto own = check_own_folder(folder); !own) {
    switch (own.error().kind) {
      case FolderRefusal::Kind::NoList:
        return fail(
            fmt::format("this copy of Orbin at {} was not installed from a release archive; install updates by hand",
                        folder.string()));
      case FolderRefusal::Kind::Unlisted:
        return fail(fmt::format("this copy of Orbin at {} holds files that are not Orbin's: {}", folder.string(),
                                own.error().detail));
      case FolderRefusal::Kind::Unreadable:
        break;
    }
    return fail(fmt::format("this copy of Orbin at {} cannot be checked: {}; install updates by hand", folder.string(),
                            own.error().detail));
  }
  if (auto writable = check_writable(folder, folder); !writable) return fail(writable.error());
  if (auto writable = check_writable(folder, folder.parent_path()); !writable) return fail(writable.error());
  return folder;
}

Result<void> replace_install_folder(int archive_fd, const fs::path& install_dir, std::string_view executable_name) {
  auto checked = check_install_folder(install_dir);
  if (!checked) return fail(checked.error());
  const fs::path& target = *checked;
  struct stat old_mode;
  if (::stat(target.c_str(), &old_mode) != 0) return fail(last_os_error());

  auto fresh = new_folder_beside(target, "update");
  if (!fresh) return fail(fresh.error());
  auto unpacked = unpack_tar_gz(archive_fd, *fresh);
  if (!unpacked) {
    remove_tree(*fresh);
    return fail(unpacked.error());
  }
  struct stat exe;
  fs::path executable = *fresh / executable_name;
  if (::lstat(executable.c_str(), &exe) != 0 || !S_ISREG(exe.st_mode) || (exe.st_mode & S_IXUSR) == 0) {
    remove_tree(*fresh);
    return fail(fmt::format("the update archive holds no executable '{}'", executable_name));
  }
  if (auto own = check_unpacked(*fresh); !own) {
    remove_tree(*fresh);
    return fail(own.error());
  }
  if (::chmod(fresh->c_str(), old_mode.st_mode & 07777) != 0) {
    std::string cause = last_os_error();
    remove_tree(*fresh);
    return fail(fmt::format("cannot move the update into place: {}", cause));
  }
  // Unpacking a large release takes a while: a file put into the folder meanwhile is kept.
  if (auto still = check_install_folder(target); !still) {
    remove_tree(*fresh);
    return fail(still.error());
  }
  auto old = swap_into_place(*fresh, target);
  if (!old) {
    remove_tree(*fresh);
    return fail(old.error());
  }
  // The update is in place whether or not the old folder can be removed.
  remove_tree(*old);
  return {};
}

}  // namespace orbin::update
