#pragma once
// Starting git and turning its outcome into an answer, and the guards on caller arguments.
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/result.hpp"
#include "platform/process.hpp"

namespace orbin::git {

// Every git process starts from this: program "git", stdin the null device, both output
// streams piped, and a new session so that a credential prompt can never open the editor's
// terminal and block on it.
platform::SpawnSpec git_command();

// Runs git in the repository folder `path` with `args` and answers its standard output.
Result<std::string> run_git(std::string_view path, const std::vector<std::string>& args);

// A git run whose outcome the caller reads itself: the start failure, or what git left.
Result<platform::Captured> run_git_directly(std::string_view path, std::vector<std::string> args);

// Standard error as the error texts quote it: decoded lossily and trimmed.
std::string error_text(const std::string& stderr_bytes);

// The allow-list of `git_run`: the subcommand, then the options no argument may carry.
Result<void> check_git_run_args(const std::vector<std::string>& args);

Result<void> git_clone(std::string_view url, std::string_view path);

}  // namespace orbin::git
