#pragma once
// Starting git and turning its outcome into an answer, and the guards on caller arguments.
// Every git process starts from `git_command`; every command line but the clone's two fixed
// ones is made in one place, from the presentation settings (for the editor's own commands),
// the settings of the run (`settings_for_run`: what of the folder's own configuration git may
// act on) and the arguments, in that order.
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/result.hpp"
#include "git/run_settings.hpp"
#include "platform/process.hpp"

namespace orbin::git {

// Every git process starts from this: program "git", stdin the null device, both output
// streams piped, a new session so that a credential prompt can never open the editor's
// terminal and block on it, and GIT_FLUSH=0: into a pipe git would otherwise flush after
// every record it prints (a write per commit of a log).
platform::SpawnSpec git_command();
// Starts `spec` and reads it to its end.
Result<platform::Captured> run_to_end(const platform::SpawnSpec& spec);

// Runs one of the editor's own git commands in the repository folder `path`: `args` after the
// options that set the user's presentation settings aside (colour, columns, pager, diff
// prefixes, a submodule's diff, signatures in logs, the log's encoding), so that what git
// prints is what the parsers read, and after the settings of `run` (`settings_for_run`).
// Answers standard output with each invalid UTF-8 sequence as U+FFFD: one file or commit in
// another encoding must not take every other record with it.
Result<std::string> run_git(std::string_view path, const std::vector<std::string>& args, Run run);

// Runs git with the caller's `args` exactly as given (`git_run`), as a command the user
// started; standard output must be UTF-8, since the caller asked for those bytes and an
// altered text would pass for them.
Result<std::string> run_git_as_given(std::string_view path, const std::vector<std::string>& args);

// One of the editor's own git commands, built as `run_git` builds it, whose outcome the caller
// reads itself: the start failure, or what git left (or the outcome that stands for a run
// `settings_for_run` does not allow).
Result<platform::Captured> run_git_directly(std::string_view path, const std::vector<std::string>& args, Run run);

// Standard error as the error texts quote it: decoded lossily and trimmed.
std::string error_text(const std::string& stderr_bytes);
// The answer when git could not be run or waited for, with its cause.
std::string failed_to_execute_git(std::string_view cause);

// The allow-list of `git_run`: the subcommand, then the options no argument may carry.
Result<void> check_git_run_args(const std::vector<std::string>& args);

Result<void> git_clone(std::string_view url, std::string_view path);

}  // namespace orbin::git
