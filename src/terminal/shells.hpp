#pragma once
// The user's shells: the home folder, the default shell, the shells installed, and the zsh
// start-up folder that loads the shell integration.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/process.hpp"

namespace orbin::terminal {

struct ShellInfo {
  std::string name;
  std::string path;
  bool is_default = false;
  bool operator==(const ShellInfo&) const = default;
};
// A shell as the shell commands answer it.
void to_json(Json& out, const ShellInfo& shell);

// What the shell look-ups read: the application's environment and the login shell of the
// password database (none when it has no usable entry).
struct ShellContext {
  const platform::Environment& env;
  std::optional<std::string> login_shell;
  // The application's own environment and password entry.
  static ShellContext current();
};

// The login shell of the password database, when it names an executable file.
std::optional<std::string> login_shell();

// A variable counts as set when it is present and its value is UTF-8.
std::optional<std::string> env_value(const platform::Environment& env, std::string_view name);

// USERPROFILE when set, else HOME when set, else none.
std::optional<std::string> home_dir(const platform::Environment& env);

// SHELL when it is set, not empty and executable; else the login shell; else "/bin/sh".
std::string default_shell(const ShellContext& context);

// The login shell, then bash, zsh, fish, sh, dash, ksh and tcsh as found on PATH or in /bin
// and /usr/bin; never empty (the fallback is /bin/sh). The default is the entry whose path is
// SHELL, literally or after resolving links, or the first entry when SHELL is unset.
std::vector<ShellInfo> discover_shells(const ShellContext& context);

// The same rows without the existence check and the fallback; the default is the entry
// whose path equals `default_shell` ignoring ASCII case. May be empty.
std::vector<ShellInfo> available_shells(const ShellContext& context);

// An existing file or folder (relative to the current folder), or a program on PATH.
bool shell_exists(const std::string& path, const platform::Environment& env);

// Writes the four zsh start-up files into <data folder>/zsh-integration; answers that folder.
Result<std::string> setup_zsh_dotdir(const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir);

// The shell-integration folder among the resources.
Result<std::string> shell_integration_dir(const AppHandle& app);

}  // namespace orbin::terminal
