/*
 * Runs argument lists through check_git_run_args and compares each outcome with the exact error
 * text, or with success. The subcommand, taken from the first argument, has to be on an allow
 * list; the arguments after it are then held against denied options, some of which apply to
 * certain subcommands only.
 */
#include "git/runner.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbin::git {
namespace {

TEST(GitRunGuard, AllowListAndDeniedOptions) {
  // Long options are compared without case and without their "=value", and a shortened form such
  // as --upl is refused like the full name; a longer word such as --execute passes. Short options
  // keep their case: rebase refuses -x but takes -X. In rebase an x inside a bundle counts too, as
  // in -ixmake, whereas log takes -cx though it refuses -c. The same letter can differ by
  // subcommand: -o is refused for archive and format-patch but allowed for log and grep.
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: allowed
  } cases[] = {
      {{}, "git subcommand '' is not allowed"},
      {{"merge-base", "a", "b"}, "git subcommand 'merge-base' is not allowed"},
      {{"rev-list", "HEAD"}, "git subcommand 'rev-list' is not allowed"},
      {{"config", "user.name"}, "git subcommand 'config' is not allowed"},
      {{"Status"}, "git subcommand 'Status' is not allowed"},
      {{"-c", "core.pager=x", "log"}, "git subcommand '-c' is not allowed"},
      {{"clone", "https://example.com/r"}, "git subcommand 'clone' is not allowed"},
      {{"status"}, ""},
      {{"log", "-C"}, "git flag '-C' is not allowed"},
      {{"log", "-c"}, "git flag '-c' is not allowed"},
      {{"log", "--Upload-Pack=x"}, "git flag '--Upload-Pack=x' is not allowed"},
      {{"log", "--execute"}, ""},
      {{"log", "-cx"}, ""},
      {{"fetch", "--exec-path"}, "git flag '--exec-path' is not allowed"},
      {{"push", "--receive-pack=/bin/x"}, "git flag '--receive-pack=/bin/x' is not allowed"},
      {{"fetch", "origin", "--config=a=b"}, "git flag '--config=a=b' is not allowed"},
      // git takes any unambiguous prefix of a long option.
      {{"fetch", "--upl=/tmp/x", "origin"}, "git flag '--upl=/tmp/x' is not allowed"},
      {{"push", "--exe=/tmp/x"}, "git flag '--exe=/tmp/x' is not allowed"},
      {{"status", "--"}, ""},
      {{"rebase", "-x", "make"}, "git flag '-x' is not allowed"},
      {{"rebase", "-ixmake"}, "git flag '-ixmake' is not allowed"},
      {{"rebase", "--exec=make"}, "git flag '--exec=make' is not allowed"},
      {{"rebase", "-X", "ours", "main"}, ""},
      {{"submodule", "foreach", "rm -rf /"}, "git flag 'foreach' is not allowed"},
      {{"submodule", "update", "--init"}, ""},
      {{"bisect", "run", "make"}, "git flag 'run' is not allowed"},
      {{"bisect", "good"}, ""},
      {{"grep", "-O", "x"}, "git flag '-O' is not allowed"},
      {{"grep", "--open-files-in-pager=vi", "x"}, "git flag '--open-files-in-pager=vi' is not allowed"},
      {{"grep", "-o", "x"}, ""},
      {{"ls-remote", "-u", "/tmp/x", "origin"}, "git flag '-u' is not allowed"},
      {{"ls-remote", "--upload-pack=/tmp/x"}, "git flag '--upload-pack=/tmp/x' is not allowed"},
      {{"init", "--template=/tmp/hooks"}, "git flag '--template=/tmp/hooks' is not allowed"},
      {{"log", "--output=/tmp/x"}, "git flag '--output=/tmp/x' is not allowed"},
      {{"diff", "--output", "/tmp/x"}, "git flag '--output' is not allowed"},
      {{"show", "--output=/tmp/x"}, "git flag '--output=/tmp/x' is not allowed"},
      {{"format-patch", "-o", "/tmp"}, "git flag '-o' is not allowed"},
      {{"format-patch", "--output-directory=/tmp"}, "git flag '--output-directory=/tmp' is not allowed"},
      {{"archive", "-o", "/tmp/x.zip", "HEAD"}, "git flag '-o' is not allowed"},
      {{"diff", "--output-indicator-new=>"}, ""},
      {{"log", "-o"}, ""},
  };
  for (const auto& c : cases) {
    auto r = check_git_run_args(c.args);
    // The joined arguments name the failing row, as all rows share the same checks below.
    std::string label = fmt::format("{}", fmt::join(c.args, " "));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << label << ": " << r.error();
    } else {
      // ASSERT, because error() may be read only when the check has refused the arguments; an
      // allowed row that should be refused ends the test here.
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error(), c.error) << label;
    }
  }
}

}  // namespace
}  // namespace orbin::git
