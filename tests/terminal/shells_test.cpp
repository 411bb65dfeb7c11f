/*
 * Exercises the choice of the default shell, the listing of installed shells, the existence check
 * and the generated zsh start-up folder. The shell tests pass in an environment of their own and,
 * apart from the merged-/usr test, put stub files in a temporary folder, so that what is installed
 * on the machine matters little. The zsh tests first compare the generated files as text, then
 * provoke failures, and last start a real zsh on a pty with ZDOTDIR at the generated folder and
 * look for markers in what it prints. Those last tests are skipped where zsh is missing.
 */
#include "terminal/shells.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/pty.hpp"
#include "support/build_paths.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace orbin::terminal {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

using testing::make_env;

// The execute bit matters more than the content: a plain file without it is passed over as a
// default shell.
std::string stub(const testing::TempDir& dir, const std::string& rel) {
  auto path = dir.write(rel, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The entries found in the stub folder, in order, with the default marked by '*'.
std::vector<std::string> in_folder(const std::vector<ShellInfo>& shells, const std::string& folder) {
  std::vector<std::string> out;
  // The prefix test drops shells found elsewhere on the machine, so the expected lists need to
  // name only the stubs.
  for (const auto& s : shells)
    if (s.path.starts_with(folder)) out.push_back(s.name + (s.is_default ? "*" : ""));
  return out;
}

TEST(Shells, HomeIsUserProfileThenHome) {
  EXPECT_EQ(home_dir(make_env({"USERPROFILE=/p", "HOME=/h"})), "/p");
  EXPECT_EQ(home_dir(make_env({"HOME=/h"})), "/h");
  // The byte 0xff cannot occur in UTF-8; a HOME that is not valid text counts as no home at all.
  EXPECT_EQ(home_dir(make_env({"HOME=\xff", "OTHER=1"})), std::nullopt);
  EXPECT_EQ(home_dir(make_env({})), std::nullopt);
}

TEST(Shells, DefaultShellIsShellThenLoginShellThenBinSh) {
  testing::TempDir dir;
  auto fish = stub(dir, "bin/fish");
  auto plain = dir.write("bin/not-executable", "");
  EXPECT_EQ(default_shell({make_env({"SHELL=" + fish}), "/bin/dash"}), fish);
  // Being there is not enough: without the execute bit the file is passed over and the login shell
  // is next.
  EXPECT_EQ(default_shell({make_env({"SHELL=" + plain}), "/bin/dash"}), "/bin/dash");
  // Set but empty counts as unset.
  EXPECT_EQ(default_shell({make_env({"SHELL="}), "/bin/dash"}), "/bin/dash");
  EXPECT_EQ(default_shell({make_env({"SHELL=/nonexistent/zsh"}), std::nullopt}), "/bin/sh");
  EXPECT_EQ(default_shell({make_env({}), std::nullopt}), "/bin/sh");
}

TEST(Shells, DiscoveryOrderAndTheDefaultEntry) {
  testing::TempDir dir;
  const std::string bin = dir.mkdir("bin");
  stub(dir, "bin/fish");
  stub(dir, "bin/ksh");
  stub(dir, "bin/tcsh");
  // The lookup must cope with a relative entry and with the empty one that the trailing colon
  // makes, and still find the stubs.
  const std::string path = "PATH=" + bin + ":relative/dir:";
  struct Case {
    std::vector<std::string> env;
    std::optional<std::string> login;
    std::vector<std::string> expected;
  };
  // The login shell moves an entry to the front, while SHELL moves only the mark. With ksh as
  // login shell the list starts with Ksh; with SHELL leading to tcsh the order stays Fish, Ksh,
  // Tcsh and the mark lands on the third.
  const std::vector<Case> cases = {
      // SHELL unset: the first entry found is the default.
      {{path}, bin + "/ksh", {"Ksh*", "Fish", "Tcsh"}},
      {{path, "SHELL=" + bin + "/fish"}, std::nullopt, {"Fish*", "Ksh", "Tcsh"}},
      // Through a link to the same file.
      {{path, "SHELL=" + dir.symlink(bin + "/tcsh", "link-to-tcsh")}, std::nullopt, {"Fish", "Ksh", "Tcsh*"}},
      // SHELL names none of them: no default among these.
      {{path, "SHELL=/nonexistent"}, std::nullopt, {"Fish", "Ksh", "Tcsh"}},
  };
  for (const auto& c : cases) {
    auto env = make_env(c.env);
    auto shells = discover_shells({env, c.login});
    EXPECT_EQ(in_folder(shells, bin), c.expected) << ::testing::PrintToString(c.env);
    // Names are checked over the whole list, not just the stub folder, so a system shell that
    // repeats a stub's name fails here too.
    std::set<std::string> names;
    for (const auto& s : shells) EXPECT_TRUE(names.insert(s.name).second) << "listed twice: " << s.name;
  }
  // The login shell keeps its well-known name and comes first.
  auto env = make_env({path});
  auto with_login = discover_shells({env, bin + "/fish"});
  ASSERT_FALSE(with_login.empty());
  EXPECT_EQ(with_login[0], (ShellInfo{"Fish", bin + "/fish", true}));
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(Json(with_login[0]).dump(), "{\"name\":\"Fish\",\"path\":\"" + bin + "/fish\",\"is_default\":true}");
}

// SHELL=/bin/bash while the look-up finds /usr/bin/bash: the same file on a merged-/usr system.
TEST(Shells, DefaultMatchesThroughMergedUsr) {
  // The existence checks have to come first: canonical() throws for a path that does not exist.
  if (!fs::exists("/usr/bin/bash") || !fs::exists("/bin/bash") ||
      fs::canonical("/bin/bash") != fs::canonical("/usr/bin/bash"))
    GTEST_SKIP() << "not a merged-/usr system";
  auto env = make_env({"PATH=/usr/bin", "SHELL=/bin/bash"});
  auto shells = discover_shells({env, std::nullopt});
  auto bash = std::find_if(shells.begin(), shells.end(), [](const ShellInfo& s) { return s.name == "Bash"; });
  ASSERT_NE(bash, shells.end());
  // The entry keeps the path the look-up found; SHELL's spelling decides only the mark.
  EXPECT_EQ(bash->path, "/usr/bin/bash");
  EXPECT_TRUE(bash->is_default);
}

TEST(Shells, AvailableShellsMarkTheDefaultShellIgnoringAsciiCase) {
  testing::TempDir dir;
  const std::string bin = dir.mkdir("Bin");
  stub(dir, "Bin/fish");
  std::string lower = bin;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  auto env = make_env({"PATH=" + bin, "SHELL=" + bin + "/fish"});
  EXPECT_EQ(in_folder(available_shells({env, std::nullopt}), bin), std::vector<std::string>{"Fish*"});
  // Here SHELL names a shell outside the folder, so the same stub is listed without the mark.
  auto other = make_env({"PATH=" + bin, "SHELL=/bin/sh"});
  EXPECT_EQ(in_folder(available_shells({other, std::nullopt}), bin), std::vector<std::string>{"Fish"});
}

TEST(Shells, CheckShellExists) {
  testing::TempDir dir;
  stub(dir, "bin/myshell");
  auto env = make_env({"PATH=" + dir.at("bin")});
  // Existence is all that is asked, so even a folder passes. A bare name is looked up: "myshell"
  // through the given PATH, while "sh" must be found although that PATH's only folder does not
  // hold it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {dir.at("bin/myshell"), true}, {dir.str(), true},       {"myshell", true}, {"sh", true},
      {"no-such-shell-xyz", false},  {dir.at("nope"), false}, {"", false},
  };
  for (const auto& [path, exists] : cases) EXPECT_EQ(shell_exists(path, env), exists) << path;
  // Relative paths count from the current folder.
  auto here = fs::current_path();
  // The current folder belongs to the whole process. The check before it is put back is an EXPECT,
  // which carries on after a failure, so later tests do not start from this test's folder.
  fs::current_path(dir.path());
  EXPECT_TRUE(shell_exists("bin", env));
  fs::current_path(here);
}

// ---- the zsh start-up folder --------------------------------------------------------------------

TEST(ZshDotdir, WritesTheFourFilesExactly) {
  testing::TempDir data, resources;
  auto dotdir = setup_zsh_dotdir(data.path(), resources.path());
  ASSERT_TRUE(dotdir) << dotdir.error();
  EXPECT_EQ(*dotdir, data.at("zsh-integration"));
  const std::string d = resources.at("shell-integration");
  // The script is sourced only behind a -f test, so zsh still starts when the resource is missing.
  // USER_ZDOTDIR is set inside that test here, and falls back to HOME when ZDOTDIR is unset or
  // empty.
  EXPECT_EQ(read_file(*dotdir + "/.zshrc"),
            "# Orbin Shell Integration - Auto-generated\n"
            "VSCODE_SHELL_INTEGRATION=1\n"
            "VSCODE_INJECTION=1\n"
            "if [[ -f \"" +
                d +
                "/shellIntegration-rc.zsh\" ]]; then\n"
                "    USER_ZDOTDIR=\"${ZDOTDIR:-$HOME}\"\n"
                "    . \"" +
                d +
                "/shellIntegration-rc.zsh\"\n"
                "fi\n");
  // Unlike in .zshrc, USER_ZDOTDIR is set before the test, so it has a value even when the script
  // is not there.
  EXPECT_EQ(read_file(*dotdir + "/.zshenv"),
            "# Orbin Shell Integration - Auto-generated\n"
            "USER_ZDOTDIR=\"${ZDOTDIR:-$HOME}\"\n"
            "if [[ -f \"" +
                d +
                "/shellIntegration-env.zsh\" ]]; then\n"
                "    . \"" +
                d +
                "/shellIntegration-env.zsh\"\n"
                "fi\n");
  for (const char* kind : {"profile", "login"}) {
    EXPECT_EQ(read_file(*dotdir + "/.z" + kind),
              std::string("# Orbin Shell Integration - Auto-generated\n") + "if [[ -f \"" + d + "/shellIntegration-" +
                  kind + ".zsh\" ]]; then\n" + "    . \"" + d + "/shellIntegration-" + kind + ".zsh\"\nfi\n");
  }
  // A second set-up over the existing folder must succeed with the same answer. The iterator
  // counts dot files too, so exactly four entries means that no helper file stays behind.
  auto again = setup_zsh_dotdir(data.path(), resources.path());
  EXPECT_EQ(again, dotdir);
  EXPECT_EQ(std::distance(fs::directory_iterator(*dotdir), fs::directory_iterator()), 4);
}

TEST(ZshDotdir, FailuresNameTheStep) {
  testing::TempDir data, resources;
  // A file in the folder's place makes the creation fail even for root, whom permission bits would
  // not stop.
  data.write("blocked", "a file where the data folder should be");
  EXPECT_THAT(setup_zsh_dotdir(data.at("blocked"), resources.path()).error(),
              ::testing::StartsWith("Failed to create zdotdir: "));
  // A folder with the file's name makes just this one write fail.
  data.mkdir("second/zsh-integration/.zshenv");
  auto partial = setup_zsh_dotdir(data.at("second"), resources.path());
  EXPECT_EQ(partial.error(), "Failed to write .zshenv: Is a directory (os error 21)");
  // The set-up stops at the first failure and does not undo earlier steps: .zshrc is written
  // before .zshenv and stays, .zprofile is never reached.
  EXPECT_TRUE(fs::exists(data.at("second/zsh-integration/.zshrc")));
  EXPECT_FALSE(fs::exists(data.at("second/zsh-integration/.zprofile")));
  // The file written for the failed one is not left beside it.
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(data.at("second/zsh-integration")))
    left.insert(entry.path().filename());
  // The .zshenv in this set is the folder made above, not a written file.
  EXPECT_EQ(left, (std::set<std::string>{".zshenv", ".zshrc"}));
  // An empty path stands for a folder that is not known, and each of the two has its own message.
  EXPECT_EQ(setup_zsh_dotdir("", resources.path()).error(),
            "Failed to get app data dir: the application data folder is not known");
  EXPECT_EQ(setup_zsh_dotdir(data.path(), "").error(), "Failed to get resource dir: the resource folder is not known");
}

// These are the two folders run_zsh puts in PATH, so a zsh installed elsewhere skips the tests
// instead of failing them.
bool have_zsh() { return fs::exists("/usr/bin/zsh") || fs::exists("/bin/zsh"); }

// Runs zsh in a real terminal with `env` and answers everything it printed.
std::string run_zsh(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env) {
  auto pty = platform::Pty::open({24, 200});
  // Failures come back as text in angle brackets; the callers then miss their markers and print
  // this text as the reason.
  if (!pty) return "<" + pty.error() + ">";
  auto reader = pty->reader();
  platform::SpawnSpec spec;
  spec.program = "zsh";
  spec.args = args;
  spec.env = env;
  spec.env.emplace_back("PATH", "/usr/bin:/bin");
  auto child = platform::spawn_on_pty(*pty, spec);
  if (!child) return "<" + child.error() + ">";
  std::string out;
  char buffer[4096];
  for (;;) {
    auto n = reader->read(buffer, sizeof buffer);
    // A read error ends the loop just as a zero count does, since on Linux a pty master reports an
    // error once the last slave is closed. There is no time limit, so `args` must make zsh exit by
    // itself, as -c does.
    if (!n || *n == 0) break;
    out.append(buffer, *n);
  }
  return out;
}

// The generated files source the resource scripts, in zsh's order, from a folder whose name
// would break or run code if it went into the files unquoted.
TEST(ZshDotdir, GeneratedFilesSourceTheScriptsInOrder) {
  if (!have_zsh()) GTEST_SKIP() << "zsh is not installed";
  testing::TempDir data, resources, home;
  // All of these keep a meaning inside the double quotes that the generated files put around the
  // path: $ expands, backquotes run a command, a quote ends the string and a backslash escapes. If
  // one went in unescaped, the -f test would look at another path and the marker would be missing.
  const std::string root = resources.mkdir("odd $HOME \"quoted\" `date` \\ dir");
  for (const char* kind : {"env", "profile", "rc", "login"})
    resources.write(fs::path(root).filename().string() + "/shell-integration/shellIntegration-" + kind + ".zsh",
                    std::string("print -r -- marker-") + kind + "\n");
  auto dotdir = setup_zsh_dotdir(data.path(), root);
  ASSERT_TRUE(dotdir);
  // Only a shell that is both login and interactive reads all four files.
  auto out = run_zsh({"-l", "-i", "-c", "exit"}, {{"ZDOTDIR", *dotdir}, {"HOME", home.str()}});
  auto env = out.find("marker-env"), profile = out.find("marker-profile"), rc = out.find("marker-rc"),
       login = out.find("marker-login");
  // Checking the last marker covers the others. npos is the largest value, so if marker-rc were
  // missing, rc < login would fail by itself; a missing login would let that comparison pass.
  ASSERT_NE(login, std::string::npos) << out;
  EXPECT_LT(env, profile);
  EXPECT_LT(profile, rc);
  EXPECT_LT(rc, login);
}

// With the real scripts, the user's own start-up files still run, from HOME or from the
// ZDOTDIR their .zshenv moves to, and shells started later use the user's files directly.
TEST(ZshDotdir, UsersOwnStartupFilesStillLoad) {
  if (!have_zsh()) GTEST_SKIP() << "zsh is not installed";
  testing::TempDir data, home;
  auto dotdir = setup_zsh_dotdir(data.path(), fs::path(build_paths::source_dir) / "resources");
  ASSERT_TRUE(dotdir);
  for (const char* file : {".zshenv", ".zprofile", ".zshrc", ".zlogin"})
    home.write(file, std::string("print -r -- user") + file + "\n");
  // ${ZDOTDIR-unset} gives "unset" only when the variable does not exist, not when it is empty.
  // The command runs after the start-up files, so it shows what they leave for later shells.
  auto out =
      run_zsh({"-l", "-i", "-c", "print -r -- \"Z=${ZDOTDIR-unset}\""}, {{"ZDOTDIR", *dotdir}, {"HOME", home.str()}});
  auto env = out.find("user.zshenv"), profile = out.find("user.zprofile"), rc = out.find("user.zshrc"),
       login = out.find("user.zlogin");
  ASSERT_NE(login, std::string::npos) << out;
  EXPECT_LT(env, profile);
  EXPECT_LT(profile, rc);
  EXPECT_LT(rc, login);
  EXPECT_THAT(out, HasSubstr("Z=unset"));

  // A .zshenv that moves ZDOTDIR: the rest comes from there.
  testing::TempDir moved_home;
  const std::string config = moved_home.mkdir("config/zsh");
  // $HOME is written literally and expanded by zsh when it reads the file, which gives the path in
  // `config`.
  moved_home.write(".zshenv", "ZDOTDIR=\"$HOME/config/zsh\"\n");
  moved_home.write("config/zsh/.zshrc", "print -r -- moved-rc\n");
  // Without -l, zsh reads neither .zprofile nor .zlogin, so this home needs only the two files.
  auto moved = run_zsh({"-i", "-c", "print -r -- \"Z=$ZDOTDIR\""}, {{"ZDOTDIR", *dotdir}, {"HOME", moved_home.str()}});
  EXPECT_THAT(moved, HasSubstr("moved-rc"));
  // ZDOTDIR ends at the user's own choice, not at the generated folder it started with.
  EXPECT_THAT(moved, HasSubstr("Z=" + config));
}

}  // namespace
}  // namespace orbin::terminal
