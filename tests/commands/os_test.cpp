/*
 * Checks the environment, shell and machine information commands, mostly by running them in a
 * separate process whose environment the test chooses. Each case builds a list of variables, sends
 * JSON commands through run_in_env and compares the answers by position. The name filter is also
 * called directly, and expected machine values come from system calls made in the test process.
 */
#include "commands/os.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <map>

#include "core/json.hpp"
#include "support/invoke.hpp"
#include "support/temp_dir.hpp"

namespace orbin {
namespace {

// Runs a script of commands in a fresh orbin-invoke with exactly `env` (plus a data folder)
// and answers each command's {"ok": ...} or {"err": ...} line.
std::vector<Json> run_in_env(std::vector<std::string> env, const std::vector<Json>& commands) {
  testing::TempDir data;
  // The list was taken by value, so adding the data folder leaves the caller's copy alone.
  env.push_back("XDG_DATA_HOME=" + data.str());
  std::string script;
  for (const auto& c : commands) script += c.dump() + "\n";
  auto out = testing::run_invoke_in_env({"--script", "-"}, env, script);
  EXPECT_EQ(out.status, 0) << out.err;
  std::vector<Json> answers = testing::json_lines(out.out);
  EXPECT_EQ(answers.size(), commands.size()) << out.out;
  // Pads with null values if the process answered too little, so callers can index by command
  // without running past the end.
  answers.resize(commands.size());
  return answers;
}

Json get_env(const std::string& key) { return Json{{"cmd", "get_env"}, {"args", {{"key", key}}}}; }

TEST(OsEnv, AllEnvLeavesOutSensitiveAndNonUtf8Variables) {
  // The entry "=C:=C:\work" splits at the second equals sign, giving the name "=C:" and the value
  // "C:\work". Entries with no equals sign or with invalid UTF-8 in name or value are expected to
  // be absent.
  const std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "MY_KEY=kept",
      "USERPROFILE=/home/u",
      "EMPTY=",
      "=C:=C:\\work",  // a name may begin with "="
      "NOEQUALS",
      "Github_Token=ghp_1",
      "GITHUB_TOKEN=ghp_2",
      "SSH_AUTH_SOCK=/tmp/agent",
      "GIT_AUTHOR_NAME=A",
      "TOKENIZERS_PARALLELISM=false",
      "PA\u00dfWORD_X=1",   // sharp s upper-cases to SS
      "my_pa\u00dfword=1",  // and in lower case
      "aut\u1e96_mode=1",   // h with line below upper-cases to H + U+0331
      "aws_region=eu",
      "Docker_Password=x",
      "NON_UTF8_VALUE=\xff\xfe",
      "BAD_\xff_NAME=1",
  };
  auto answers = run_in_env(env, {Json{{"cmd", "get_all_env"}}});
  ASSERT_TRUE(answers[0].contains("ok")) << answers[0];
  std::map<std::string, std::string> got;
  for (const auto& [name, value] : answers[0]["ok"].items()) got[name] = value.get<std::string>();
  // run_in_env added this one, so it is not part of the expectation.
  got.erase("XDG_DATA_HOME");
  const std::map<std::string, std::string> expected = {
      {"PATH", "/usr/bin:/bin"}, {"MY_KEY", "kept"}, {"USERPROFILE", "/home/u"}, {"EMPTY", ""}, {"=C:", "C:\\work"},
  };
  EXPECT_EQ(got, expected);
}

TEST(OsEnv, GetEnvAnswersAnyWellFormedNameEvenFilteredOnes) {
  const std::vector<std::string> env = {"Github_Token=ghp_1", "EMPTY=", "NON_UTF8_VALUE=\xff", "PATH=/bin", "A=B=C"};
  struct Case {
    std::string key;
    Json answer;
  };
  // Null stands for a successful answer with no value: missing names, a value that is not UTF-8,
  // and malformed names all give {"ok": null} rather than an error. The nul case is built with
  // length 6 so that it does not shrink to "PATH", which would answer "/bin".
  const Case cases[] = {
      {"Github_Token", "ghp_1"},  // filtered from get_all_env, answered here
      {"EMPTY", ""},
      {"MISSING", nullptr},
      {"", nullptr},
      {"path", nullptr},  // names match exactly
      {"PATH", "/bin"},
      {"NON_UTF8_VALUE", nullptr},
      {std::string("PATH\0x", 6), nullptr},
      {"A=B", nullptr},  // would otherwise read the entry "A=B=C"
      {"A", "B=C"},
  };
  std::vector<Json> commands;
  for (const auto& c : cases) commands.push_back(get_env(c.key));
  auto answers = run_in_env(env, commands);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(answers[i], (Json{{"ok", cases[i].answer}})) << cases[i].key;
}

// The second list holds near misses: AZURE_X is sensitive while AZURE alone is not, and passwd is
// while PASS_WORD is not.
TEST(OsEnv, SensitiveNameMatchesFullUpperCaseAnywhere) {
  for (const char* name : {"SECRET", "x_secret_y", "apikey", "Api_Key", "private_key_path", "CREDENTIALS", "gpg_tty",
                           "AZURE_X", "gcp_project", "passwd", "npm_token"})
    EXPECT_TRUE(is_sensitive_env_name(name)) << name;
  for (const char* name : {"PATH", "MY_KEY", "HOME", "AZURE", "SSH", "PASS_WORD", "AUT"})
    EXPECT_FALSE(is_sensitive_env_name(name)) << name;
}

TEST(OsShell, ShellIsSHELLAsItIsElseTheDefaultShell) {
  const Json get_shell = {{"cmd", "get_shell"}};
  const Json default_shell = {{"cmd", "get_default_shell"}};
  struct Case {
    std::vector<std::string> env;
    Json answer;  // null: the default shell's answer in the same environment
  };
  // An empty SHELL and a path that does not exist are both answered unchanged. Only an unset or
  // non-UTF-8 one falls back to the default.
  const Case cases[] = {
      {{"PATH=/usr/bin:/bin"}, nullptr},
      {{"PATH=/usr/bin:/bin", "SHELL="}, ""},
      {{"PATH=/usr/bin:/bin", "SHELL=/opt/no/such/shell"}, "/opt/no/such/shell"},
      {{"PATH=/usr/bin:/bin", "SHELL=/bin/\xff"}, nullptr},
  };
  for (const auto& c : cases) {
    // Both commands run in the same process, so the fallback is compared under an identical
    // environment.
    auto answers = run_in_env(c.env, {get_shell, default_shell});
    ASSERT_TRUE(answers[1].contains("ok")) << answers[1];
    Json expected = c.answer.is_null() ? answers[1]["ok"] : c.answer;
    EXPECT_EQ(answers[0], (Json{{"ok", expected}})) << c.env.back();
  }
}

std::string password_home() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // The entry's strings point into the buffer, so the folder is copied into the returned string
  // before the buffer goes away.
  getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
  return found ? found->pw_dir : "unknown";
}

TEST(OsInfoCommand, ReportsTheMachineAndTheTempFolderWithItsSeparator) {
  char host[256] = {};
  // Passing one byte less than the zeroed array holds keeps the name terminated even if it is cut.
  gethostname(host, sizeof host - 1);
  struct Case {
    std::vector<std::string> env;
    const char* tmpdir;
  };
  // An unset and an empty TMPDIR both give "/tmp/". The separator is added only when missing, so
  // "/var/scratch" and "/var/scratch/" give the same answer.
  const Case cases[] = {
      {{}, "/tmp/"},
      {{"TMPDIR="}, "/tmp/"},
      {{"TMPDIR=/var/scratch"}, "/var/scratch/"},
      {{"TMPDIR=/var/scratch/"}, "/var/scratch/"},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    env.push_back("HOME=/not/the/profile");  // the profile comes from the password database
    auto answers = run_in_env(env, {Json{{"cmd", "get_os_info"}}});
    // Platform and architecture are fixed here, so this expectation holds only on x86-64 Linux.
    Json expected = {{"platform", "linux"},
                     {"arch", "x86_64"},
                     {"hostname", host},
                     {"homedir", password_home()},
                     {"tmpdir", c.tmpdir}};
    // An answer without "ok" becomes a null value, whose text cannot match the expected object, so
    // a failed command fails the comparison.
    EXPECT_EQ(answers[0].value("ok", Json()).dump(), expected.dump()) << c.tmpdir;
  }
}

}  // namespace
}  // namespace orbin
