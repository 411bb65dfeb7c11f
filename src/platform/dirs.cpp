/*
 * Finds the user's, the temporary and the program's own folders, each through a chain of fallbacks
 * in which an empty variable counts as unset. The paths are only worked out, not created or
 * checked for existence.
 */
#include "platform/dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/folder.hpp"

namespace orbin::dirs {

std::optional<std::filesystem::path> home_dir_from_env(const char* home) {
  if (home && *home) return std::filesystem::path(home);
  // Holds the strings that entry's pointers refer to, so the path is built from them before this
  // goes out of scope. An entry too big for it counts as no home.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> user_data_dir(const char* xdg_data_home, const char* home) {
  // A relative value is ignored as if unset.
  if (xdg_data_home && *xdg_data_home && xdg_data_home[0] == '/') return std::filesystem::path(xdg_data_home);
  auto h = home_dir_from_env(home);
  if (!h) return std::nullopt;
  return *h / ".local" / "share";
}

std::optional<std::filesystem::path> user_data_dir() {
  return user_data_dir(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

std::filesystem::path temp_dir() {
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    // Not taken from the environment of a set-id program, whose caller may not choose it.
    const char* value = ::secure_getenv(name);
    if (value && *value) return value;
  }
  return "/tmp";
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  // The kernel's link names the running binary however it was started, unlike argv[0].
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe;
}

std::optional<std::filesystem::path> executable_folder() {
  auto exe = executable_path();
  if (!exe) return std::nullopt;
  return exe->parent_path();
}

std::filesystem::path executable_dir() {
  if (auto folder = executable_folder()) return *folder;
  return platform::current_folder_path().value_or(std::string());
}

}  // namespace orbin::dirs
