#include "git/runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "git/records.hpp"
#include "text/path_check.hpp"
#include "text/unicode.hpp"
#include "text/url.hpp"
#include "text/utf8.hpp"

namespace orbin::git {
namespace {

constexpr std::array<std::string_view, 45> kGitRunSubcommands = {
    "add",         "am",           "apply",        "archive", "bisect",    "blame",       "branch",   "cat-file",
    "cherry-pick", "checkout",     "clean",        "clone",   "commit",    "describe",    "diff",     "diff-tree",
    "fetch",       "for-each-ref", "format-patch", "gc",      "grep",      "hash-object", "init",     "log",
    "ls-files",    "ls-remote",    "ls-tree",      "merge",   "pack-refs", "prune",       "pull",     "push",
    "rebase",      "reflog",       "remote",       "reset",   "revert",    "rev-parse",   "shortlog", "show",
    "stash",       "status",       "submodule",    "tag",     "worktree"};

constexpr std::array<std::string_view, 6> kGitRunDeniedFlags = {
    "-c", "--exec", "--upload-pack", "--receive-pack", "--config", "--exec-path"};

// Ways to run a program or write a file outside the repository that belong to one
// subcommand. Short letters are matched case-sensitively anywhere in a cluster of short
// options ("-ix" holds -x); long options like the denied list, abbreviations included.
struct SubcommandGuard {
  std::string_view subcommand;
  std::string_view short_letters;
  std::vector<std::string_view> long_options;
  std::vector<std::string_view> words;  // operands that name a running mode
};

const std::vector<SubcommandGuard>& subcommand_guards() {
  static const std::vector<SubcommandGuard> guards = {
      {"rebase", "x", {"--exec"}, {}},
      {"submodule", "", {}, {"foreach"}},
      {"bisect", "", {}, {"run"}},
      {"grep", "O", {"--open-files-in-pager"}, {}},
      {"ls-remote", "u", {"--upload-pack"}, {}},
      {"init", "", {"--template"}, {}},
      {"log", "", {"--output"}, {}},
      {"diff", "", {"--output"}, {}},
      {"show", "", {"--output"}, {}},
      {"format-patch", "o", {"--output", "--output-directory"}, {}},
      {"archive", "o", {"--output"}, {}},
  };
  return guards;
}

// Set before the subcommand of the editor's own commands, where settings given on the command
// line outrank every configuration file. The colour of each command is its own key, which
// outranks color.ui, so those that colour what is read here (errors included) are named too.
// A submodule's diff is its two commits, never a log or a diff that git would make in it.
constexpr std::array<std::string_view, 16> kPresentationSettings = {
    "color.ui=never",      "color.advice=never",      "color.branch=never",           "color.diff=never",
    "color.push=never",    "color.remote=never",      "color.status=never",           "color.transport=never",
    "column.ui=never",     "column.branch=never",     "diff.noprefix=false",          "diff.mnemonicPrefix=false",
    "diff.relative=false", "log.showSignature=false", "i18n.logOutputEncoding=UTF-8", "diff.submodule=short"};

// Cloning goes through `git_clone`, which keeps hooks and local schemes in check.
constexpr std::string_view kRunRefusedSubcommand = "clone";

// git accepts any unambiguous prefix of a long option, so "--upl=x" is --upload-pack.
bool names_long_option(std::string_view lowered, std::string_view option) {
  if (lowered == option || lowered.starts_with(std::string(option) + "=")) return true;
  if (!option.starts_with("--") || !lowered.starts_with("--")) return false;
  std::string_view name = lowered.substr(0, lowered.find('='));
  return name.size() >= 3 && option.starts_with(name);
}

bool is_short_cluster(std::string_view arg) { return arg.size() >= 2 && arg[0] == '-' && arg[1] != '-'; }

std::string flag_not_allowed(std::string_view arg) { return fmt::format("git flag '{}' is not allowed", arg); }

// "Failed to execute git: {}" and its kin name the start failure or a failed wait alike.
}  // namespace

Result<platform::Captured> run_to_end(const platform::SpawnSpec& spec) {
  auto spawned = platform::spawn(spec);
  if (!spawned) return fail(spawned.error());
  return platform::capture(*spawned);
}

platform::SpawnSpec git_command() {
  platform::SpawnSpec spec;
  spec.program = "git";
  spec.env = {{"GIT_FLUSH", "0"}};
  spec.stdin_mode = platform::Stdio::Null;
  spec.stdout_mode = platform::Stdio::Pipe;
  spec.stderr_mode = platform::Stdio::Pipe;
  spec.new_session = true;
  return spec;
}

std::string error_text(const std::string& stderr_bytes) { return std::string(trim(utf8::decode_lossy(stderr_bytes))); }

std::string failed_to_execute_git(std::string_view cause) { return fmt::format("Failed to execute git: {}", cause); }

namespace {

// The one way a git command line is made: the presentation options when asked for, then the
// settings of the run, then `args`. The settings go by --config-env, whose value comes from
// the environment: a driver's name may hold a "=", at which -c would split.
Result<platform::Captured> run_in(std::string_view path, Run run, bool presentation,
                                  const std::vector<std::string>& args) {
  auto settings = settings_for_run(path, run);
  if (!settings) return fail(settings.error());
  if (auto* stands = std::get_if<platform::Captured>(&*settings)) return std::move(*stands);
  auto& given = std::get<RunSettings>(*settings);

  auto spec = git_command();
  spec.cwd = std::string(path);
  if (presentation) {
    spec.args.emplace_back("--no-pager");
    for (auto setting : kPresentationSettings) spec.args.insert(spec.args.end(), {"-c", std::string(setting)});
  }
  // Also keeps a status from writing the index it refreshed, which would start the hooks of
  // an index change and drop what the user's own file system monitor keeps there.
  if (run == Run::Reading) spec.args.emplace_back("--no-optional-locks");
  for (std::size_t i = 0; i < given.config.size(); ++i) {
    std::string variable = fmt::format("ORBIN_GIT_SETTING_{}", i);
    spec.args.push_back(fmt::format("--config-env={}={}", given.config[i].first, variable));
    spec.env.emplace_back(std::move(variable), std::move(given.config[i].second));
  }
  spec.env.insert(spec.env.end(), given.env.begin(), given.env.end());
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  return run_to_end(spec);
}

// The steps of both runners up to git's output: the folder and NUL tests on the arguments as
// the caller gave them (the index counts the fixed words), the run and its exit code.
Result<std::string> run_for_output(std::string_view path, const std::vector<std::string>& args, Run run,
                                   bool as_given) {
  if (auto checked = validate_path(path); !checked) return fail(checked.error());
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i].find('\0') != std::string::npos)
      return fail(fmt::format("argument at index {} must not contain NUL bytes", i));
  auto outcome = run_in(path, run, !as_given, args);
  if (!outcome) return fail(failed_to_execute_git(outcome.error()));
  if (outcome->status->code != 0) return fail(fmt::format("Git error: {}", error_text(outcome->err)));
  return std::move(outcome->out);
}

}  // namespace

Result<platform::Captured> run_git_directly(std::string_view path, const std::vector<std::string>& args, Run run) {
  return run_in(path, run, true, args);
}

Result<std::string> run_git(std::string_view path, const std::vector<std::string>& args, Run run) {
  auto out = run_for_output(path, args, run, false);
  if (!out) return out;
  return utf8::decode_lossy(*out);
}

Result<std::string> run_git_as_given(std::string_view path, const std::vector<std::string>& args) {
  auto out = run_for_output(path, args, Run::AsInTerminal, true);
  if (!out) return out;
  if (auto invalid = utf8::validate(*out))
    return fail(fmt::format("Git output not valid UTF-8: {}", invalid->describe()));
  return out;
}

Result<void> check_git_run_args(const std::vector<std::string>& args) {
  std::string_view subcommand = args.empty() ? std::string_view() : std::string_view(args.front());
  bool allowed =
      std::find(kGitRunSubcommands.begin(), kGitRunSubcommands.end(), subcommand) != kGitRunSubcommands.end();
  if (!allowed || subcommand == kRunRefusedSubcommand)
    return fail(fmt::format("git subcommand '{}' is not allowed", subcommand));

  const SubcommandGuard* guard = nullptr;
  for (const auto& g : subcommand_guards())
    if (g.subcommand == subcommand) guard = &g;

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string lowered = unicode::to_lower(arg);
    for (auto denied : kGitRunDeniedFlags)
      if (names_long_option(lowered, denied)) return fail(flag_not_allowed(arg));
    if (!guard) continue;
    if (is_short_cluster(arg) && arg.find_first_of(guard->short_letters, 1) != std::string::npos &&
        !guard->short_letters.empty())
      return fail(flag_not_allowed(arg));
    for (auto option : guard->long_options)
      if (names_long_option(lowered, option)) return fail(flag_not_allowed(arg));
    for (auto word : guard->words)
      if (arg == word) return fail(flag_not_allowed(arg));
  }
  return {};
}

Result<void> git_clone(std::string_view url, std::string_view path) {
  constexpr std::array<std::string_view, 4> kCloneSchemes = {"https", "http", "ssh", "git"};
  if (auto parsed = Url::parse(url)) {
    if (std::find(kCloneSchemes.begin(), kCloneSchemes.end(), parsed->scheme()) == kCloneSchemes.end())
      return fail(fmt::format("git clone: blocked URL scheme '{}'", parsed->scheme()));
  }
  if (has_parent_step(path)) return fail("git clone: path must not contain '..'");

  // Hooks stay off for the clone too: a template's reference-transaction hook would run
  // while clone writes the new refs.
  auto clone = git_command();
  clone.args = {"-c", "core.hooksPath=/dev/null", "clone", "--no-checkout", "--", std::string(url), std::string(path)};
  auto cloned = run_to_end(clone);
  if (!cloned) return fail(fmt::format("Failed to execute git clone: {}", cloned.error()));
  if (cloned->status->code != 0) return fail(fmt::format("git clone error: {}", error_text(cloned->err)));

  auto checkout = git_command();
  checkout.cwd = std::string(path);
  checkout.args = {"-c", "core.hooksPath=/dev/null", "checkout"};
  auto checked_out = run_to_end(checkout);
  if (!checked_out) return fail(fmt::format("Failed to execute git checkout: {}", checked_out.error()));
  if (checked_out->status->code != 0) return fail(fmt::format("git checkout error: {}", error_text(checked_out->err)));
  return {};
}

}  // namespace orbin::git
