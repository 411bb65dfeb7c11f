/*
 * Builds git argument lists from the front end's values, runs git and answers with parsed records,
 * plain text, bytes or null. Reads go through read_git in Run::Reading mode; changes, remote
 * operations and the stash go through run_git or run_for_null in Run::AsInTerminal mode. git_show
 * and git_is_repo call the runner directly, because they judge the exit code themselves. A
 * caller's value is kept from passing for an option by "--", by an option or prefix in front of
 * it, or by refuse_option_like; git_run has a check of its own.
 */
#include "commands/git.hpp"

#include <fmt/format.h>

#include "git/records.hpp"
#include "git/runner.hpp"

namespace orbin {
namespace {

using git::Run;
using OptionalText = std::optional<std::string>;

// A caller value that git would read as an operand must not pass for an option.
Result<void> refuse_option_like(std::string_view key, const OptionalText& value) {
  // Only the first character counts: "-f" is refused and "feature-x" is not. An absent or empty
  // value passes.
  if (value && value->starts_with('-'))
    return fail(fmt::format("invalid {} '{}': must not begin with '-'", key, *value));
  return {};
}

// The editor's own reads, which run nothing the folder names.
Result<std::string> read_git(std::string_view path, const std::vector<std::string>& args) {
  return git::run_git(path, args, Run::Reading);
}

// What the user asked for, as git in a terminal would do it.
Result<std::string> run_git(std::string_view path, const std::vector<std::string>& args) {
  return git::run_git(path, args, Run::AsInTerminal);
}

// For commands whose output the front end does not need: the text is dropped on success, while an
// error is handed on.
Result<Unit> run_for_null(std::string_view path, const std::vector<std::string>& args) {
  auto out = run_git(path, args);
  if (!out) return fail(out.error());
  return Unit{};
}

// Appends the values that are set and leaves no empty argument for the others: {"fetch"} with
// "origin" gives `fetch origin`, with nullopt just `fetch`. The order matters, since git reads
// these operands by position.
std::vector<std::string> with_optional(std::vector<std::string> args, const OptionalText& first,
                                       const OptionalText& second = std::nullopt) {
  if (first) args.push_back(*first);
  if (second) args.push_back(*second);
  return args;
}

Result<git::GitStatus> git_status(std::string path) {
  // Porcelain v1 keeps its layout whatever the user's git settings are, so parse_status has one
  // format to read. -b puts a "##" line with the branch first.
  auto out = read_git(path, {"status", "--porcelain=v1", "-b"});
  if (!out) return fail(out.error());
  return git::parse_status(*out);
}

Result<std::string> git_diff(std::string path, OptionalText file, bool staged) {
  // An external diff tool would answer its own output in place of the patch, and a text
  // conversion a text that is no patch of the files.
  std::vector<std::string> args{"diff", "--no-ext-diff", "--no-textconv"};
  if (staged) args.push_back("--staged");
  // Behind "--" git takes the name as a path, even if it begins with "-" or is also the name of a
  // branch.
  if (file) args.insert(args.end(), {"--", *file});
  return read_git(path, args);
}

// The count option for `git log`: 20 gives "-20", no limit gives "-50", and 0 gives "-0", for
// which git lists no commits.
std::string limit_option(std::optional<std::uint32_t> limit) { return fmt::format("-{}", limit.value_or(50)); }

Result<JsonText> git_log(std::string path, std::optional<std::uint32_t> limit) {
  // Four lines for a commit: hash, subject, author name and ISO date. log_json reads this output,
  // so the format and that parser must change together.
  auto out = read_git(path, {"log", "--format=%H%n%s%n%an%n%aI", limit_option(limit)});
  if (!out) return fail(out.error());
  return git::log_json(*out);
}

Result<std::vector<git::GitLogEntry>> git_log_graph(std::string path, std::optional<std::uint32_t> limit) {
  // Six lines here, the second holding the parent hashes: empty for a root commit, several for a
  // merge. --shortstat adds a summary of changes, which git omits where it has none to show, so it
  // cannot be counted on after every commit.
  auto out = read_git(path, {"log", "--format=%H%n%P%n%s%n%an%n%ae%n%aI", "--shortstat", limit_option(limit)});
  if (!out) return fail(out.error());
  return git::parse_log_graph(*out);
}

Result<Unit> git_add(std::string path, std::vector<std::string> files) {
  std::vector<std::string> args{"add", "--"};
  args.insert(args.end(), files.begin(), files.end());
  return run_for_null(path, args);
}

Result<Unit> git_reset(std::string path, std::vector<std::string> files) {
  // With no files, git resets the whole index to HEAD, so an empty list unstages everything. Files
  // in the working folder are left as they are.
  std::vector<std::string> args{"reset", "HEAD", "--"};
  args.insert(args.end(), files.begin(), files.end());
  return run_for_null(path, args);
}

Result<std::string> git_commit(std::string path, std::string message) {
  if (auto committed = run_git(path, {"commit", "-m", message}); !committed) return fail(committed.error());
  // The new hash comes from a second run. If that one fails, the caller gets an error although the
  // commit has already been made.
  auto head = read_git(path, {"rev-parse", "HEAD"});
  if (!head) return fail(head.error());
  return std::string(git::trim(*head));
}

Result<Unit> git_checkout(std::string path, std::string branch) {
  if (auto ok = refuse_option_like("branch", branch); !ok) return fail(ok.error());
  return run_for_null(path, {"checkout", branch});
}

Result<Unit> git_create_branch(std::string path, std::string name, OptionalText start_point) {
  if (auto ok = refuse_option_like("startPoint", start_point); !ok) return fail(ok.error());
  // The name is the value of -b, so only the start point stands where git could read an option.
  // Without a start point the branch begins at the current HEAD.
  return run_for_null(path, with_optional({"checkout", "-b", name}, start_point));
}

Result<Unit> git_delete_branch(std::string path, std::string name) {
  if (auto ok = refuse_option_like("name", name); !ok) return fail(ok.error());
  // -d, unlike -D, refuses a branch whose commits are not merged, and that refusal reaches the
  // caller as an error.
  return run_for_null(path, {"branch", "-d", name});
}

Result<std::vector<git::GitBranch>> git_branches(std::string path) {
  auto out = read_git(path, {"branch", "-a"});
  if (!out) return fail(out.error());
  return git::parse_branches(*out);
}

Result<std::vector<git::GitRemote>> git_remote_list(std::string path) {
  auto out = read_git(path, {"remote", "-v"});
  if (!out) return fail(out.error());
  return git::parse_remotes(*out);
}

Result<Unit> git_init(std::string path) { return run_for_null(path, {"init"}); }

// Remote and branch are added each on its own, so a branch without a remote stands where
// git expects the remote; the front end always sends both or neither.
Result<std::string> remote_operation(std::string_view subcommand, std::string path, OptionalText remote,
                                     OptionalText branch) {
  if (auto ok = refuse_option_like("remote", remote); !ok) return fail(ok.error());
  if (auto ok = refuse_option_like("branch", branch); !ok) return fail(ok.error());
  return run_git(path, with_optional({std::string(subcommand)}, remote, branch));
}

Result<std::string> git_fetch(std::string path, OptionalText remote) {
  if (auto ok = refuse_option_like("remote", remote); !ok) return fail(ok.error());
  return run_git(path, with_optional({"fetch"}, remote));
}

Result<std::string> git_stash(std::string path, std::string action, OptionalText message) {
  // Any other action fails before git is started, so the action can go into the arguments
  // unchecked below.
  if (action != "push" && action != "pop" && action != "list" && action != "drop")
    return fail(fmt::format("Unknown stash action: {}", action));
  std::vector<std::string> args{"stash", action};
  // A message sent with pop, list or drop is ignored, as only push takes -m.
  if (action == "push" && message) args.insert(args.end(), {"-m", *message});
  return run_git(path, args);
}

Result<Bytes> git_show(std::string path, std::string file) {
  // "HEAD:" names the file as last committed, not as it is on disk or staged. The prefix also
  // means the argument never begins with "-".
  auto run = git::run_git_directly(path, {"show", "HEAD:" + file}, Run::Reading);
  if (!run) return fail(fmt::format("Failed to execute git show: {}", run.error()));
  if (run->status->code != 0) return fail(fmt::format("git show error: {}", git::error_text(run->err)));
  // Answered as bytes, because a committed file need not be text.
  return Bytes(run->out.begin(), run->out.end());
}

// Only a failure to run git is an error. A non-zero exit, as outside a repository, is the answer
// false.
Result<bool> git_is_repo(std::string path) {
  auto run = git::run_git_directly(path, {"rev-parse", "--is-inside-work-tree"}, Run::Reading);
  if (!run) return fail(git::failed_to_execute_git(run.error()));
  return run->status->code == 0;
}

Result<std::string> git_run(std::string path, std::vector<std::string> args) {
  // The arguments are the caller's own, so this check has to come before the run.
  if (auto ok = git::check_git_run_args(args); !ok) return fail(ok.error());
  return git::run_git_as_given(path, args);
}

Result<Unit> git_clone(std::string url, std::string path) {
  if (auto ok = git::git_clone(url, path); !ok) return fail(ok.error());
  return Unit{};
}

}  // namespace

// The argument descriptors follow the order of each handler's parameters, while their strings are
// the keys that the front end sends. Push and pull share remote_operation through lambdas that fix
// the subcommand.
void register_git_commands(CommandRegistry& r) {
  auto path = arg<std::string>("path");
  auto optional_text = [](std::string_view key) { return arg<OptionalText>(key); };
  r.command("git_status", git_status, path);
  r.command("git_diff", git_diff, path, optional_text("file"), arg<bool>("staged"));
  r.command("git_log", git_log, path, arg<std::optional<std::uint32_t>>("limit"));
  r.command("git_add", git_add, path, arg<std::vector<std::string>>("files"));
  r.command("git_commit", git_commit, path, arg<std::string>("message"));
  r.command("git_checkout", git_checkout, path, arg<std::string>("branch"));
  r.command("git_branches", git_branches, path);
  r.command("git_init", git_init, path);
  r.command("git_is_repo", git_is_repo, path);
  r.command(
      "git_push",
      [](std::string p, OptionalText remote, OptionalText branch) {
        return remote_operation("push", std::move(p), std::move(remote), std::move(branch));
      },
      path, optional_text("remote"), optional_text("branch"));
  r.command(
      "git_pull",
      [](std::string p, OptionalText remote, OptionalText branch) {
        return remote_operation("pull", std::move(p), std::move(remote), std::move(branch));
      },
      path, optional_text("remote"), optional_text("branch"));
  r.command("git_fetch", git_fetch, path, optional_text("remote"));
  r.command("git_stash", git_stash, path, arg<std::string>("action"), optional_text("message"));
  r.command("git_create_branch", git_create_branch, path, arg<std::string>("name"), optional_text("startPoint"));
  r.command("git_delete_branch", git_delete_branch, path, arg<std::string>("name"));
  r.command("git_remote_list", git_remote_list, path);
  r.command("git_clone", git_clone, arg<std::string>("url"), arg<std::string>("path"));
  r.command("git_reset", git_reset, path, arg<std::vector<std::string>>("files"));
  r.command("git_show", git_show, path, arg<std::string>("file"));
  r.command("git_run", git_run, path, arg<std::vector<std::string>>("args"));
  r.command("git_log_graph", git_log_graph, path, arg<std::optional<std::uint32_t>>("limit"));
}

}  // namespace orbin
