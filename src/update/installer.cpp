#include "update/installer.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/os_error.hpp"
#include "platform/folder.hpp"
#include "update/archive.hpp"
#include "update/install_list.hpp"
#include "update/messages.hpp"

namespace orbin::update {
namespace {

namespace fs = std::filesystem;

const platform::Folder& here() { return platform::Folder::current(); }

// A folder beside `install_dir` that nobody else has, on the same file system so that the
// final rename cannot become a copy.
Result<fs::path> new_folder_beside(const fs::path& install_dir, std::string_view purpose) {
  auto made = platform::make_unique_folder(
      (install_dir.parent_path() / fmt::format(".{}-{}-", install_dir.filename().string(), purpose)).native());
  if (!made)
    return fail(fmt::format("cannot make a folder beside the install folder: {}", os_error_text(made.error())));
  return fs::path(*made);
}

// Only our own folders beside the install are removed; one left behind is never used again.
void remove_tree(const fs::path& path) { (void)here().remove_all(path.native()); }

// Swaps the two folders' names in one step and answers where the old folder now lies. Where
// the file system cannot exchange names, the install folder is moved aside first and moved
// back if the new one cannot take its place.
Result<fs::path> swap_into_place(const fs::path& fresh, const fs::path& install_dir) {
  int exchanged = here().exchange(fresh.native(), here(), install_dir.native());
  if (exchanged == 0) return fresh;
  if (exchanged != EINVAL && exchanged != ENOSYS) return step_failed(Step::MoveIntoPlace, os_error_text(exchanged));
  auto aside = new_folder_beside(install_dir, "old");
  if (!aside) return fail(aside.error());
  // Renaming a folder over an empty one replaces it.
  if (int error = here().rename(install_dir.native(), here(), aside->native(), true)) {
    remove_tree(*aside);
    return step_failed(Step::MoveIntoPlace, os_error_text(error));
  }
  if (int error = here().rename(fresh.native(), here(), install_dir.native(), true)) {
    if (int back = here().rename(aside->native(), here(), install_dir.native(), true))
      return step_failed(Step::MoveIntoPlace, fmt::format("{}; the old install is kept at {}: {}", os_error_text(error),
                                                          aside->string(), os_error_text(back)));
    return step_failed(Step::MoveIntoPlace, os_error_text(error));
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
  return step_failed(Step::Unpack, own.error().detail);
}

Result<void> check_writable(const fs::path& folder, const fs::path& path) {
  // The new folder is made beside the install folder and renamed over it, which needs both.
  int error = here().check_access(path.native(), W_OK | X_OK);
  if (error == 0) return {};
  return fail(
      fmt::format("this copy of Orbin at {} cannot be replaced: {} is not writable: {}; install updates by hand",
                  folder.string(), path.string(), os_error_text(error)));
}

// 0 when `path` leads to a folder, else why not.
int folder_error(const std::string& path) {
  auto status = here().status(path, true);
  if (!status) return status.error();
  return status->is_folder() ? 0 : ENOTDIR;
}

}  // namespace

Result<fs::path> check_install_folder(const fs::path& install_dir) {
  auto canonical = platform::canonical_path(install_dir.native());
  if (int missing = canonical ? folder_error(*canonical) : canonical.error())
    return fail(fmt::format("the install folder {} is missing: {}", install_dir.string(), os_error_text(missing)));
  const fs::path folder = *canonical;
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
  auto old = here().status(target.native(), true);
  if (!old) return fail(os_error_text(old.error()));

  auto fresh = new_folder_beside(target, "update");
  if (!fresh) return fail(fresh.error());
  auto unpacked = unpack_tar_gz(archive_fd, *fresh);
  if (!unpacked) {
    remove_tree(*fresh);
    return fail(unpacked.error());
  }
  auto exe = here().status((*fresh / executable_name).native(), false);
  if (!exe || !S_ISREG(exe->mode) || (exe->mode & S_IXUSR) == 0) {
    remove_tree(*fresh);
    return fail(fmt::format("the update archive holds no executable '{}'", executable_name));
  }
  if (auto own = check_unpacked(*fresh); !own) {
    remove_tree(*fresh);
    return fail(own.error());
  }
  if (int error = here().set_mode(fresh->native(), old->mode & 07777)) {
    remove_tree(*fresh);
    return step_failed(Step::MoveIntoPlace, os_error_text(error));
  }
  // Unpacking a large release takes a while: a file put into the folder meanwhile is kept.
  if (auto still = check_install_folder(target); !still) {
    remove_tree(*fresh);
    return fail(still.error());
  }
  auto aside = swap_into_place(*fresh, target);
  if (!aside) {
    remove_tree(*fresh);
    return fail(aside.error());
  }
  // The update is in place whether or not the old folder can be removed.
  remove_tree(*aside);
  return {};
}

}  // namespace orbin::update
