#include "git/run_settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include "git/records.hpp"
#include "git/runner.hpp"
#include "platform/folder.hpp"

namespace orbin::git {
namespace {

// The settings whose value git runs, or that lead it to run a program or to another folder.
// Matched by `git config` against keys whose section and name it has lower-cased; a driver's
// or a remote's name keeps its case.
constexpr std::string_view kCommandKeys =
    "^(core\\.(hookspath|fsmonitor|worktree|sshcommand|gitproxy)|filter\\..+\\.(clean|smudge|process)|"
    "remote\\..+\\.(uploadpack|receivepack|vcs)|protocol\\.(ext\\.)?allow)$";

struct Setting {
  std::string scope;
  std::string key;
  std::optional<std::string> value;  // none: a key without "=" (a boolean true)
};

// What git found in one repository: its settings, and where its work tree is.
struct Repository {
  std::vector<Setting> settings;
  std::optional<std::string> top;  // the work tree's top folder; none outside a work tree
  std::string index;               // the index file, when `top` is known
};

// The user's own files and the editor's environment; a repository's are "local" and
// "worktree", and anything git may add later counts as the repository's.
bool users_scope(std::string_view scope) { return scope == "system" || scope == "global" || scope == "command"; }

platform::SpawnSpec helper_command(std::string_view dir, std::vector<std::string> args) {
  auto spec = git_command();
  spec.cwd = std::string(dir);
  spec.args = std::move(args);
  return spec;
}

Result<platform::Spawned> start_helper(std::string_view dir, std::vector<std::string> args) {
  return platform::spawn(helper_command(dir, std::move(args)));
}

Result<platform::Captured> run_helper(std::string_view dir, std::vector<std::string> args) {
  return run_to_end(helper_command(dir, std::move(args)));
}

// `git config -z --show-scope` writes each setting as SCOPE NUL KEY [LF VALUE] NUL.
std::vector<Setting> parse_settings(std::string_view out) {
  std::vector<Setting> settings;
  while (!out.empty()) {
    auto scope_end = out.find('\0');
    if (scope_end == std::string_view::npos) break;
    auto entry_end = out.find('\0', scope_end + 1);
    if (entry_end == std::string_view::npos) break;
    std::string_view entry = out.substr(scope_end + 1, entry_end - scope_end - 1);
    auto newline = entry.find('\n');
    Setting setting{std::string(out.substr(0, scope_end)), std::string(entry.substr(0, newline)), std::nullopt};
    if (newline != std::string_view::npos) setting.value = std::string(entry.substr(newline + 1));
    settings.push_back(std::move(setting));
    out.remove_prefix(entry_end + 1);
  }
  return settings;
}

// A failure of git's that stands for the run: the command would meet the same configuration.
using Stop = std::variant<std::string, platform::Captured>;  // start failure, or git's outcome

tl::expected<Repository, Stop> read_repository(std::string_view dir) {
  // Both at once: each is mostly the start of a process.
  auto listing =
      start_helper(dir, {"config", "-z", "--includes", "--show-scope", "--get-regexp", std::string(kCommandKeys)});
  if (!listing) return tl::unexpected(Stop(listing.error()));
  auto probe = start_helper(dir, {"rev-parse", "--is-inside-work-tree", "--git-path", "index", "--show-toplevel"});
  if (!probe) return tl::unexpected(Stop(probe.error()));
  auto listed = platform::capture(*listing);
  auto probed = platform::capture(*probe);
  if (!listed) return tl::unexpected(Stop(listed.error()));
  if (!probed) return tl::unexpected(Stop(probed.error()));
  // 1: nothing set.
  if (listed->status->code != 0 && listed->status->code != 1) return tl::unexpected(Stop(std::move(*listed)));
  Repository repository{parse_settings(listed->out), std::nullopt, {}};

  // Outside a work tree (no repository, a bare one, inside `.git`) git answers 128 here and
  // has no submodules to start commands in.
  if (probed->status->code != 0) return repository;
  // Split at line feeds alone: a folder's name may end in a carriage return.
  std::vector<std::string_view> lines;
  for (std::string_view rest = probed->out; !rest.empty();) {
    auto end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  if (lines.size() < 3) return repository;
  repository.index = lines[1].starts_with('/') ? std::string(lines[1]) : fmt::format("{}/{}", dir, lines[1]);
  repository.top = std::string(lines[2]);
  return repository;
}

// The submodule paths of an index (its gitlinks), kept per state of the index file: listing
// a large index costs a good part of a status, and it changes only when git writes the file
// anew (always by a rename, so a new file).
class GitlinkLists {
 public:
  tl::expected<std::vector<std::string>, Stop> of(const Repository& repository) {
    auto status = platform::Folder::current().status(repository.index, true);
    if (!status) return std::vector<std::string>{};  // no index yet: nothing staged at all
    Key key{repository.index, status->device,          status->inode,
            status->size,     status->modified.tv_sec, status->modified.tv_nsec};
    {
      std::lock_guard lock(mutex_);
      for (const auto& [known, links] : lists_)
        if (known == key) return links;
    }
    // Reading an index asks its file system monitor, which this listing needs from no one.
    auto listed = run_helper(*repository.top, {"--no-optional-locks", "-c", "core.fsmonitor=false", "-c",
                                               "core.hooksPath=/dev/null", "ls-files", "--stage", "-z"});
    if (!listed) return tl::unexpected(Stop(listed.error()));
    if (listed->status->code != 0) return tl::unexpected(Stop(std::move(*listed)));
    std::vector<std::string> links;
    std::string_view rest = listed->out;
    // "MODE OBJECT STAGE<TAB>PATH" NUL; a conflicted gitlink has several stages.
    for (auto end = rest.find('\0'); end != std::string_view::npos; end = rest.find('\0')) {
      std::string_view entry = rest.substr(0, end);
      rest.remove_prefix(end + 1);
      auto tab = entry.find('\t');
      if (!entry.starts_with("160000 ") || tab == std::string_view::npos) continue;
      std::string path(entry.substr(tab + 1));
      if (links.empty() || links.back() != path) links.push_back(std::move(path));
    }
    std::lock_guard lock(mutex_);
    if (lists_.size() == kKept) lists_.erase(lists_.begin());
    lists_.emplace_back(std::move(key), links);
    return links;
  }

 private:
  struct Key {
    std::string index;
    dev_t device;
    ino_t inode;
    std::uint64_t size;
    time_t seconds;
    long nanoseconds;
    bool operator==(const Key&) const = default;
  };
  static constexpr std::size_t kKept = 16;
  std::mutex mutex_;
  std::vector<std::pair<Key, std::vector<std::string>>> lists_;
};

GitlinkLists& gitlink_lists() {
  static GitlinkLists lists;
  return lists;
}

// A checked-out submodule has its `.git` (a folder, or a file naming one); git starts its
// commands only in those. Nested ones are found the same way, each work tree once.
constexpr int kDeepestSubmodule = 8;

tl::expected<void, Stop> add_submodules(const Repository& repository, int depth, std::set<std::string>& seen,
                                        std::vector<Setting>& settings) {
  if (!repository.top || depth > kDeepestSubmodule || !seen.insert(*repository.top).second) return {};
  auto links = gitlink_lists().of(repository);
  if (!links) return tl::unexpected(std::move(links.error()));
  for (const auto& link : *links) {
    std::string dir = fmt::format("{}/{}", *repository.top, link);
    if (!platform::Folder::current().status(dir + "/.git", true)) continue;
    auto submodule = read_repository(dir);
    if (!submodule) return tl::unexpected(std::move(submodule.error()));
    for (auto& setting : submodule->settings)
      if (!users_scope(setting.scope)) settings.push_back(std::move(setting));
    if (auto nested = add_submodules(*submodule, depth + 1, seen, settings); !nested) return nested;
  }
  return {};
}

// The folder, at or above `path`, where git finds the `.git` it uses.
std::optional<std::string> folder_holding_git(std::string_view path) {
  auto canonical = platform::canonical_path(path);
  if (!canonical) return std::nullopt;
  for (std::string dir = *canonical;;) {
    if (platform::Folder::current().status(dir == "/" ? "/.git" : dir + "/.git", false)) return dir;
    if (dir == "/") return std::nullopt;
    auto slash = dir.rfind('/');
    dir.resize(slash == 0 ? 1 : slash);
  }
}

bool is_repositorys(const Setting& setting, std::string_view key) {
  return setting.key == key && !users_scope(setting.scope);
}

// The user's own value of `key`: the last one, as git reads them.
std::optional<std::string> users_value(const std::vector<Setting>& settings, std::string_view key) {
  std::optional<std::string> value;
  for (const auto& setting : settings)
    if (setting.key == key && users_scope(setting.scope)) value = setting.value.value_or("true");
  return value;
}

bool is_boolean(std::string_view value) {
  for (std::string_view word : {"true", "false", "yes", "no", "on", "off", "1", "0", ""})
    if (value == word) return true;
  return false;
}

// A relative hook path is taken in the work tree, where it names a file of the folder.
bool outside_the_tree(std::string_view path) { return path.starts_with('/') || path.starts_with('~'); }

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The transport programs: ssh, the git protocol's proxy, the programs a local or ssh remote
// starts for a fetch or a push, a remote's helper, and the `ext::` transport, whose address is
// a command. Kept from the user; when only the repository names one, git's default stands.
void set_transport_aside(const std::vector<Setting>& settings, RunSettings& run) {
  const auto& environment = platform::Environment::startup();
  auto repository_sets = [&](auto&& matches) { return std::any_of(settings.begin(), settings.end(), matches); };

  // The environment's command outranks every file already.
  if (!environment.get("GIT_SSH_COMMAND") &&
      repository_sets([](const Setting& s) { return is_repositorys(s, "core.sshcommand"); })) {
    auto ssh = users_value(settings, "core.sshcommand");
    if (!ssh) ssh = environment.get("GIT_SSH") ? shell_quoted(*environment.get("GIT_SSH")) : std::string("ssh");
    run.config.emplace_back("core.sshCommand", *ssh);
  }
  // The first matching proxy wins and the repository's come after the user's: an empty
  // GIT_PROXY_COMMAND outranks them all, and connects directly.
  if (!environment.get("GIT_PROXY_COMMAND") &&
      repository_sets([](const Setting& s) { return is_repositorys(s, "core.gitproxy"); }))
    run.env.emplace_back("GIT_PROXY_COMMAND", "");

  // A remote's upload-pack and receive-pack run here for a remote that is a local folder.
  // git takes the first one it reads, the user's files coming before the repository's, so
  // where only the repository names one such remotes are refused for the run.
  bool own_pack_program = false;
  std::set<std::string> helpers;
  for (const auto& setting : settings) {
    if (users_scope(setting.scope) || !setting.key.starts_with("remote.")) continue;
    if (setting.key.ends_with(".vcs")) {
      helpers.insert(setting.key);
    } else if (!users_value(settings, setting.key)) {
      own_pack_program = true;
    }
  }
  if (own_pack_program) run.config.emplace_back("protocol.file.allow", "never");
  // A remote's helper is looked for as "git-remote-NAME"; a name holding a "/" could lead into
  // a folder of the tree, and an empty one is no helper.
  for (const auto& key : helpers) {
    auto repository_value =
        std::find_if(settings.rbegin(), settings.rend(), [&](const Setting& s) { return s.key == key; });
    if (repository_value->value && repository_value->value->find('/') != std::string::npos)
      run.config.emplace_back(key, "");
  }

  auto ext = users_value(settings, "protocol.ext.allow");
  if (!ext) ext = users_value(settings, "protocol.allow");
  run.config.emplace_back("protocol.ext.allow", ext.value_or("never"));
}

// Hooks, the file system monitor and the filter drivers, for the editor's own reads.
void set_read_programs_aside(const std::vector<Setting>& settings, RunSettings& run) {
  auto hooks = users_value(settings, "core.hookspath");
  run.config.emplace_back("core.hooksPath", hooks && outside_the_tree(*hooks) ? *hooks : "/dev/null");

  // A monitor is git's own (a boolean), a program looked for in PATH, or a path; a relative
  // path runs in the work tree.
  auto monitor = users_value(settings, "core.fsmonitor");
  bool users_monitor =
      monitor && (is_boolean(*monitor) || outside_the_tree(*monitor) || monitor->find('/') == std::string::npos);
  run.config.emplace_back("core.fsmonitor", users_monitor ? *monitor : "false");

  // A driver the repository defines loses every command it has; the user's commands of a
  // driver of the same name stand. An empty command is none.
  std::set<std::string> drivers;
  for (const auto& setting : settings)
    if (!users_scope(setting.scope) && setting.key.starts_with("filter."))
      drivers.insert(setting.key.substr(0, setting.key.rfind('.')));
  for (const auto& driver : drivers)
    for (std::string_view command : {".clean", ".smudge", ".process"}) {
      std::string key = driver + std::string(command);
      run.config.emplace_back(key, users_value(settings, key).value_or(""));
    }
}

}  // namespace

Result<std::variant<RunSettings, platform::Captured>> settings_for_run(std::string_view path, Run run) {
  auto stop = [](Stop stopped) -> Result<std::variant<RunSettings, platform::Captured>> {
    if (auto* start_failure = std::get_if<std::string>(&stopped)) return fail(std::move(*start_failure));
    return std::move(std::get<platform::Captured>(stopped));
  };
  auto repository = read_repository(path);
  if (!repository) return stop(std::move(repository.error()));

  bool moves_work_tree = std::any_of(repository->settings.begin(), repository->settings.end(),
                                     [](const Setting& s) { return is_repositorys(s, "core.worktree"); });
  if (moves_work_tree && repository->top && folder_holding_git(path) != repository->top) {
    platform::Captured refused;
    refused.status = platform::ExitStatus{128, 0};
    refused.err = "Not a git repository";
    return refused;
  }

  std::vector<Setting> settings = std::move(repository->settings);
  std::set<std::string> seen;
  if (auto added = add_submodules(*repository, 0, seen, settings); !added) return stop(std::move(added.error()));

  RunSettings out;
  if (run == Run::Reading) set_read_programs_aside(settings, out);
  set_transport_aside(settings, out);
  return out;
}

}  // namespace orbin::git
