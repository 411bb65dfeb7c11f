/*
 * Works out which shells a user can start and writes the zsh files that load the shell
 * integration. Look-ups read a `ShellContext`, so the caller picks the environment and login shell
 * they see. `discover_shells` and `available_shells` share one path: `shell_rows` lists the
 * candidates, `look_up` turns each into a path, and the first row found under a display name keeps
 * it. The zsh part is separate: `setup_zsh_dotdir` builds the texts with `startup_files` and puts
 * each in place through `write_whole`.
 */
#include "terminal/shells.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "core/os_error.hpp"
#include "platform/folder.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace orbin::terminal {

void to_json(Json& out, const ShellInfo& shell) {
  out = Json{{"name", shell.name}, {"path", shell.path}, {"is_default", shell.is_default}};
}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoResourceDir = "Failed to get resource dir: the resource folder is not known";

// `program` is a bare name in the table but a full path in the login shell's row; `look_up` tells
// them apart by the "/". Both fields are views, so the text behind them must outlive the row.
struct KnownShell {
  std::string_view name;
  std::string_view program;
};

// After the login shell, in this order: the order also picks the default when SHELL is unset.
constexpr std::array<KnownShell, 7> kKnownShells = {{
    {"Bash", "bash"},
    {"Zsh", "zsh"},
    {"Fish", "fish"},
    {"sh", "sh"},
    {"Dash", "dash"},
    {"Ksh", "ksh"},
    {"Tcsh", "tcsh"},
}};

constexpr std::string_view kFallbackPath = "/bin/sh";

const platform::Folder& here() { return platform::Folder::current(); }

bool exists(const std::string& path) { return here().status(path, true).has_value(); }

bool is_executable_file(const std::string& path) {
  auto status = here().status(path, true);
  // The regular-file test is needed because X_OK on a folder means it may be searched, so a folder
  // would pass the access check alone.
  return status && S_ISREG(status->mode) && here().check_access(path, X_OK) == 0;
}

std::string path_text(const fs::path& path) { return utf8::decode_lossy(path.native()); }

std::string last_component(std::string_view path) {
  auto slash = path.rfind('/');
  // "/usr/bin/zsh" gives "zsh"; a path without a slash is answered whole.
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A name with a "/" is tried where it points; a bare name on PATH, then in /bin and /usr/bin.
std::optional<std::string> look_up(std::string_view program, const platform::Environment& env) {
  if (program.find('/') != std::string_view::npos) {
    std::string path(program);
    if (is_executable_file(path)) return path;
    return std::nullopt;
  }
  std::string search = env_value(env, "PATH").value_or("");
  search += ":/bin:/usr/bin";
  return platform::find_in_path_list(program, search);
}

// The login shell first (under its well-known display name if it has one), then the table.
std::vector<KnownShell> shell_rows(const ShellContext& context, std::string& login_name) {
  // The first row's views point into `login_name` and `context.login_shell`, so the caller must
  // keep both alive and unchanged while it uses the rows.
  std::vector<KnownShell> rows;
  if (context.login_shell) {
    login_name = last_component(*context.login_shell);
    auto known = std::find_if(kKnownShells.begin(), kKnownShells.end(),
                              [&](const KnownShell& row) { return row.program == login_name; });
    // A login shell "/usr/bin/zsh" becomes "Zsh", the name of its table row, so the name check in
    // the callers drops the later duplicate. A shell outside the table keeps its file name.
    if (known != kKnownShells.end()) login_name = std::string(known->name);
    rows.push_back({login_name, *context.login_shell});
  }
  rows.insert(rows.end(), kKnownShells.begin(), kKnownShells.end());
  return rows;
}

bool listed(const std::vector<ShellInfo>& shells, std::string_view name) {
  return std::any_of(shells.begin(), shells.end(), [&](const ShellInfo& s) { return s.name == name; });
}

// SHELL=/bin/bash names the same file as /usr/bin/bash on a merged-/usr system.
bool same_file_path(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto ca = platform::canonical_path(a);
  auto cb = platform::canonical_path(b);
  // Two paths that both fail to resolve don't count as the same file.
  return ca && cb && *ca == *cb;
}

}  // namespace

std::optional<std::string> login_shell() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // `getpwuid_r` also returns 0 when the user has no entry; only a null `found` tells that case.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_shell)
    return std::nullopt;
  // Copied because `pw_shell` points into `buffer`, which is gone after the return.
  std::string shell = found->pw_shell;
  if (shell.empty() || !utf8::is_valid(shell) || !is_executable_file(shell)) return std::nullopt;
  return shell;
}

namespace {

// Inside double quotes in zsh these four characters would end the quote or expand.
std::string zsh_double_quoted_body(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '$' || c == '`' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

struct StartupFile {
  std::string_view name;
  std::string text;
};

// `dir` is escaped since zsh must take it literally: "/a$b" is written as "/a\$b". The
// `${ZDOTDIR:-$HOME}` parts stay unescaped, as zsh has to expand them when it starts.
std::vector<StartupFile> startup_files(const std::string& dir) {
  const std::string d = zsh_double_quoted_body(dir);
  const std::string header = "# Orbin Shell Integration - Auto-generated\n";
  const auto guarded = [&](std::string_view script, std::string_view before_source) {
    // `before_source` goes in as an argument, so the braces of its `${...}` aren't read as format
    // fields. It stands inside the `if` and runs only when the script exists.
    return fmt::format("if [[ -f \"{0}/{1}\" ]]; then\n{2}    . \"{0}/{1}\"\nfi\n", d, script, before_source);
  };
  return {
      {".zshrc", header + "VSCODE_SHELL_INTEGRATION=1\nVSCODE_INJECTION=1\n" +
                     guarded("shellIntegration-rc.zsh", "    USER_ZDOTDIR=\"${ZDOTDIR:-$HOME}\"\n")},
      {".zshenv", header + "USER_ZDOTDIR=\"${ZDOTDIR:-$HOME}\"\n" + guarded("shellIntegration-env.zsh", "")},
      {".zprofile", header + guarded("shellIntegration-profile.zsh", "")},
      {".zlogin", header + guarded("shellIntegration-login.zsh", "")},
  };
}

// Written beside the target and renamed over it, so a reader never sees half a file.
Result<void> write_whole(const fs::path& target, std::string_view text) {
  auto replacement = here().replacement(target.native(), 0666);
  if (!replacement) return fail(os_error_text(replacement.error()));
  // A failed write returns before `commit`, so the target keeps its earlier content.
  if (auto written = platform::write_all(replacement->fd(), text); !written) return fail(written.error());
  if (int error = replacement->commit()) return fail(os_error_text(error));
  return {};
}

}  // namespace

// The context holds the environment by reference, so that environment must outlive it.
ShellContext ShellContext::current() { return {platform::Environment::startup(), terminal::login_shell()}; }

std::optional<std::string> env_value(const platform::Environment& env, std::string_view name) {
  auto value = env.get(name);
  if (!value || !utf8::is_valid(*value)) return std::nullopt;
  return std::string(*value);
}

std::optional<std::string> home_dir(const platform::Environment& env) {
  // Only presence counts here: a USERPROFILE that is set but empty still wins over HOME.
  if (auto profile = env_value(env, "USERPROFILE")) return profile;
  return env_value(env, "HOME");
}

std::string default_shell(const ShellContext& context) {
  auto shell = env_value(context.env, "SHELL");
  if (shell && !shell->empty() && is_executable_file(*shell)) return *shell;
  if (context.login_shell) return *context.login_shell;
  return std::string(kFallbackPath);
}

std::vector<ShellInfo> discover_shells(const ShellContext& context) {
  auto shell_var = env_value(context.env, "SHELL");
  std::string login_name;
  std::vector<ShellInfo> shells;
  for (const auto& row : shell_rows(context, login_name)) {
    auto path = look_up(row.program, context.env);
    // A name is taken only once its row is found, so a login shell that can't be found leaves the
    // table's row of the same name its chance.
    if (!path || !exists(*path) || listed(shells, row.name)) continue;
    // With SHELL set, an entry's position doesn't matter, and no entry is the default if none
    // matches.
    bool is_default = shell_var ? same_file_path(*path, *shell_var) : shells.empty();
    shells.push_back({std::string(row.name), *path, is_default});
  }
  if (shells.empty()) shells.push_back({"sh", std::string(kFallbackPath), true});
  return shells;
}

std::vector<ShellInfo> available_shells(const ShellContext& context) {
  const std::string fallback = default_shell(context);
  std::string login_name;
  std::vector<ShellInfo> shells;
  for (const auto& row : shell_rows(context, login_name)) {
    auto path = look_up(row.program, context.env);
    if (!path || listed(shells, row.name)) continue;
    // Paths are compared as text, without resolving links: "/bin/bash" doesn't match a row found
    // at "/usr/bin/bash".
    shells.push_back({std::string(row.name), *path, unicode::equals_ignoring_ascii_case(*path, fallback)});
  }
  return shells;
}

bool shell_exists(const std::string& path, const platform::Environment& env) {
  if (!path.empty() && exists(path)) return true;
  return !path.empty() && look_up(path, env).has_value();
}

Result<std::string> setup_zsh_dotdir(const fs::path& data_dir, const fs::path& resource_dir) {
  // An empty folder would make `dotdir` the relative path "zsh-integration", under whatever the
  // current folder is.
  if (data_dir.empty()) return fail("Failed to get app data dir: the application data folder is not known");
  fs::path dotdir = data_dir / "zsh-integration";
  if (int error = platform::make_folders(dotdir.native()))
    return fail(fmt::format("Failed to create zdotdir: {}", os_error_text(error)));
  if (resource_dir.empty()) return fail(std::string(kNoResourceDir));
  const std::string integration = path_text(resource_dir / "shell-integration");
  // The first failure stops the loop and leaves the files already written; a later call replaces
  // each of them whole.
  for (const auto& file : startup_files(integration)) {
    if (auto written = write_whole(dotdir / file.name, file.text); !written)
      return fail(fmt::format("Failed to write {}: {}", file.name, written.error()));
  }
  return path_text(dotdir);
}

Result<std::string> shell_integration_dir(const AppHandle& app) {
  if (app.resource_dir().empty()) return fail(std::string(kNoResourceDir));
  return path_text(app.resource_dir() / "shell-integration");
}

}  // namespace orbin::terminal
