#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace orbin::dirs {

// The user's data folder: $XDG_DATA_HOME when it is absolute, else ~/.local/share.
// A pure function of the two variables (HOME may be empty: then the password database).
std::optional<std::filesystem::path> user_data_dir(const char* xdg_data_home, const char* home);
std::optional<std::filesystem::path> user_data_dir();

// The home folder: $HOME, else the password database entry.
std::optional<std::filesystem::path> home_dir_from_env(const char* home);

// The folder for temporary files as the environment names it: the first of TMPDIR, TMP, TEMP
// and TEMPDIR that is set and not empty, else /tmp. Whether it is there is for its user to find.
std::filesystem::path temp_dir();

// The running executable's path; none when the system cannot tell.
std::optional<std::filesystem::path> executable_path();
// The folder holding the running executable; none when the system cannot tell.
std::optional<std::filesystem::path> executable_folder();
// The same, or the current folder when the system cannot tell.
std::filesystem::path executable_dir();

}  // namespace orbin::dirs
