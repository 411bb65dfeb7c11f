/*
 * Drives the git commands end to end: real repositories are built with the git program, commands
 * go as JSON lines to a separate process, and the JSON answers are compared with fixed values or
 * with what git itself prints. The fixture's temporary folder and environment list are shared by
 * the set-up git and the command process, so a change to either reaches both. Tests mostly follow
 * one order: configuration, repository, edits, then a batch of commands whose answers are read by
 * index. Later tests plant programs that leave a mark when run, and check which marks exist after
 * the commands and after a terminal-style git.
 */
#include "commands/git.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/json.hpp"
#include "git/records.hpp"
#include "git/runner.hpp"
#include "platform/process.hpp"
#include "support/env.hpp"
#include "support/invoke.hpp"
#include "support/temp_dir.hpp"
#include "text/utf8.hpp"

namespace orbin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Real repositories in a temporary folder. git runs with a configuration of the test's own
// (no system or user file is read), and the commands run in a fresh orbin-invoke whose
// environment is exactly that, so nothing here changes this process's environment.
class GitTest : public ::testing::Test {
 protected:
  // The configuration file is written first, so that the path given in GIT_CONFIG_GLOBAL exists
  // before git is started. root_ is declared ahead of env_ and is therefore already built when
  // these paths are formed.
  GitTest() {
    write_config("");
    // This list is the complete environment of the processes it is given to, so PATH has to be
    // carried over for git and the shell to be found. LC_ALL=C keeps git's messages in the
    // untranslated wording that the expected errors quote. The March dates apply to commits made
    // through the commands; the set-up git lays its own January dates over them.
    env_ = {"PATH=" + std::string(platform::Environment::startup().get("PATH").value_or("/usr/bin:/bin")),
            "HOME=" + root_.str(),
            "LC_ALL=C",
            "GIT_CONFIG_NOSYSTEM=1",
            "GIT_CONFIG_GLOBAL=" + root_.at("gitconfig"),
            "GIT_AUTHOR_DATE=2024-03-01T10:00:00+00:00",
            "GIT_COMMITTER_DATE=2024-03-01T10:00:00+00:00",
            "XDG_DATA_HOME=" + root_.at("data")};
  }

  // Each call replaces the whole file, so settings from an earlier call are gone while the
  // identity and the default branch stay. `extra` follows the [init] section and should open its
  // own section. After use_home_config this file is no longer read.
  void write_config(const std::string& extra) {
    root_.write("gitconfig",
                "[user]\n\tname = Ada Tester\n\temail = ada@example.test\n[init]\n\tdefaultBranch = main\n" + extra);
  }

  // Runs git as a user would in a terminal, in the test's environment, whatever its outcome.
  Result<platform::Captured> git_outcome(const std::string& dir, std::vector<std::string> args, int day = 1) {
    // spec keeps only a pointer to this object, so it has to stay in scope for as long as spec is
    // used.
    platform::Environment base = testing::make_env(env_);
    auto spec = git::git_command();
    spec.base = &base;
    // The day is padded to two digits: 2 gives 2024-01-02T12:00:00+00:00. It must be a real day of
    // January. Giving successive commits rising days fixes the order in which git log lists them.
    std::string date = fmt::format("2024-01-{:02}T12:00:00+00:00", day);
    spec.env = {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}};
    spec.cwd = dir;
    spec.args = std::move(args);
    auto spawned = platform::spawn(spec);
    // Only a failure to start git, or to collect its output, becomes an error. A non-zero exit
    // comes back as a normal result with its code in status, which lets callers run commands that
    // are meant to fail.
    if (!spawned) return fail(spawned.error());
    return platform::capture(*spawned);
  }

  // Runs git for the test's own set-up; `day` sets the author and committer date.
  std::string git(const std::string& dir, std::vector<std::string> args, int day = 1) {
    // Built before args is moved into git_outcome, because the failure message below still needs
    // the words of the command.
    std::string line = fmt::format("git {}", fmt::join(args, " "));
    auto out = git_outcome(dir, std::move(args), day);
    // A failing command is recorded but does not stop the test: the caller goes on with whatever
    // standard output there was, or with an empty string if git never started. When a test shows
    // several failures, the first one is usually the cause.
    EXPECT_TRUE(out && out->status->code == 0) << line << ": " << (out ? out->err : out.error());
    return out ? out->out : std::string();
  }

  // The user's own configuration as git finds it through HOME, in place of the test's file.
  void use_home_config(const std::string& extra) {
    root_.write(".gitconfig",
                "[user]\n\tname = Ada Tester\n\temail = ada@example.test\n[init]\n\tdefaultBranch = main\n" + extra);
    // Without this variable git falls back to .gitconfig in HOME, and HOME is the temporary
    // folder. The entry is not put back, so the rest of the test uses the home file; the next test
    // has a fixture of its own.
    std::erase_if(env_, [](const std::string& entry) { return entry.starts_with("GIT_CONFIG_GLOBAL="); });
  }

  // git ends the hash with a newline, which is trimmed here so that the value can be used as an
  // argument or in JSON. Comparisons with raw git output have to add the newline again.
  std::string head(const std::string& dir) { return std::string(git::trim(git(dir, {"rev-parse", "HEAD"}))); }

  // A repository with one commit holding the given files.
  std::string make_repo(const std::string& name, std::vector<std::pair<std::string, std::string>> files) {
    std::string dir = root_.mkdir(name);
    git(dir, {"init", "-q"});
    // root_.write takes paths relative to the temporary folder, hence the repository's name in
    // front. At least one file is needed, since git refuses an empty first commit and git() would
    // then report a failure.
    for (const auto& [file, content] : files) root_.write(name + "/" + file, content);
    // Runs under the configuration in force at this moment, so a user's filter set up beforehand
    // already shapes the committed content. Tests that want a plain first commit set such things
    // up afterwards.
    git(dir, {"add", "."});
    git(dir, {"commit", "-q", "-m", "initial"});
    return dir;
  }

  // Each command's answer line, {"ok": value} or {"err": text}.
  std::vector<Json> calls(const std::vector<std::pair<std::string, Json>>& commands) {
    std::string script;
    // dump() without an indent writes one line and escapes newlines inside strings, so each
    // command takes exactly one line of the script.
    for (const auto& [name, args] : commands) script += Json{{"cmd", name}, {"args", args}}.dump() + "\n";
    // The whole batch goes to one new process, which works through it in order: a later command
    // sees what an earlier one did. The environment is taken as it stands now, so edits to the
    // configuration between two calls take effect.
    auto out = testing::run_invoke_in_env({"--script", "-"}, env_, script);
    std::vector<Json> answers = testing::json_lines(out.out);
    EXPECT_EQ(answers.size(), commands.size()) << out.out << out.err;
    // A wrong number of answers has been reported by the line above. Padding with null values
    // keeps the caller's indexing within the vector, so that such a test fails with messages
    // instead of reading past the end.
    answers.resize(commands.size());
    return answers;
  }
  Json call(const std::string& name, Json args) { return calls({{name, std::move(args)}}).front(); }

  // A program that notes each run of it in `marks/<mark>` and then passes on what it reads,
  // as a filter does; written at `rel` below the test's folder.
  std::string program(const std::string& rel, const std::string& mark, const std::string& then = "exec cat \"$@\"") {
    // The script appends to a file in this folder, and the shell's redirection does not create
    // missing folders. Without it the echo would fail and a program that did run would look as if
    // it had not.
    root_.mkdir("marks");
    std::string file = root_.write(rel, "#!/bin/sh\necho ran >> " + root_.at("marks/" + mark) + "\n" + then + "\n");
    // git starts hooks, filters and monitors only when they are executable. fs::copy_file carries
    // the permissions along, so copies planted in a repository can be run too.
    fs::permissions(file, fs::perms::owner_all);
    return file;
  }
  bool ran(const std::string& mark) const { return fs::exists(root_.at("marks/" + mark)); }
  // Set-up steps such as git add may start the planted programs themselves, so tests clear the
  // marks just before the commands under test. The folder is made again at once because the
  // scripts can only append to files in a folder that exists.
  void forget_runs() {
    fs::remove_all(root_.at("marks"));
    root_.mkdir("marks");
  }

  // The value's type counts in comparisons: ok(nullptr) is the answer of a command without a
  // result, ok("") that of one whose output was empty, and the two are not equal.
  static Json ok(Json value) { return Json{{"ok", std::move(value)}}; }
  static Json err(const std::string& text) { return Json{{"err", text}}; }

  TempDir root_;
  // Entries have the form NAME=value. The list is read anew for each process, so a test may change
  // it between two calls.
  std::vector<std::string> env_;
};

// `path` is the text as git's short status prints it, not a clean file name: a rename reads "c ->
// c2" and a name with a blank keeps its quotes. `staged` is true when the index differs from the
// last commit.
Json change(const std::string& path, const std::string& status, bool staged) {
  return Json{{"path", path}, {"status", status}, {"staged", staged}};
}

TEST_F(GitTest, StatusReportsEachKindOfChange) {
  auto repo = make_repo("r", {{"a", "a\n"}, {"b", "b\n"}, {"c", "c\n"}, {"d", "d\n"}});
  root_.write("r/a", "a2\n");  // modified in the work tree only
  root_.write("r/b", "b2\n");
  git(repo, {"add", "b"});
  root_.write("r/b", "b3\n");  // modified in the index and again in the work tree
  git(repo, {"mv", "c", "c2"});
  // Deleted from the disk but not from the index, so git sees an unstaged deletion. `git rm` would
  // have staged it.
  fs::remove(root_.at("r/d"));
  root_.write("r/n", "new\n");
  git(repo, {"add", "n"});
  root_.write("r/u", "untracked\n");
  root_.write("r/with space", "q\n");

  // b differs in both the index and the work tree but yields one entry, and the index decides:
  // modified, staged. The order is git's own, tracked paths sorted by name first and then the
  // untracked ones, which is why u follows n.
  Json expected = {{"branch", "main"},
                   {"changes", Json::array({change("a", "modified", false), change("b", "modified", true),
                                            change("c -> c2", "renamed", true), change("d", "deleted", false),
                                            change("n", "added", true), change("u", "untracked", false),
                                            change("\"with space\"", "untracked", false)})}};
  EXPECT_EQ(call("git_status", {{"path", repo}}), ok(expected));
}

TEST_F(GitTest, StatusWithoutCommitsAndWithAConflict) {
  std::string empty = root_.mkdir("empty");
  git(empty, {"init", "-q"});
  root_.write("empty/x", "x\n");
  // Before the first commit the branch field carries git's whole phrase, not just the name main.
  EXPECT_EQ(call("git_status", {{"path", empty}}),
            ok({{"branch", "No commits yet on main"}, {"changes", Json::array({change("x", "untracked", false)})}}));

  auto repo = make_repo("c", {{"f", "base\n"}});
  git(repo, {"checkout", "-q", "-b", "side"});
  root_.write("c/f", "side\n");
  git(repo, {"commit", "-q", "-am", "side"}, 2);
  git(repo, {"checkout", "-q", "main"});
  root_.write("c/f", "main\n");
  git(repo, {"commit", "-q", "-am", "main"}, 3);
  // Both branches replaced the single line of f, so the merge must stop with a non-zero exit. It
  // goes through run_git because the git() helper would count that exit as a failure of the test.
  // The conflict stays in the index for the status below, where the unmerged state appears as the
  // bare letter U and counts as staged.
  auto merge = git::run_git(repo, {"merge", "side"}, git::Run::AsInTerminal);
  ASSERT_FALSE(merge);
  EXPECT_TRUE(merge.error().starts_with("Git error: ")) << merge.error();
  EXPECT_EQ(call("git_status", {{"path", repo}}),
            ok({{"branch", "main"}, {"changes", Json::array({change("f", "U", true)})}}));
}

TEST_F(GitTest, BranchesAndRemotesOfAClone) {
  auto origin = make_repo("origin", {{"f", "1\n"}});
  git(origin, {"branch", "feature"});
  std::string bare = root_.at("origin.git");
  // The second clone is taken from a bare copy, so it gets origin/main and origin/feature as
  // remote branches, plus the symbolic origin/HEAD. The expected list has no entry for the
  // symbolic one.
  git(root_.str(), {"clone", "-q", "--bare", origin, bare});
  std::string clone = root_.at("clone");
  git(root_.str(), {"clone", "-q", bare, clone});
  git(clone, {"branch", "local"});

  Json branch_list = call("git_branches", {{"path", clone}});
  EXPECT_EQ(branch_list, ok(Json::parse(R"([
      {"name":"local","current":false,"remote":false},
      {"name":"main","current":true,"remote":false},
      {"name":"origin/feature","current":false,"remote":true},
      {"name":"origin/main","current":false,"remote":true}])")));

  git(clone, {"checkout", "-q", "--detach", "HEAD"});
  std::string short_hash = std::string(git::trim(git(clone, {"rev-parse", "--short", "HEAD"})));
  auto detached = call("git_branches", {{"path", clone}})["ok"];
  ASSERT_TRUE(detached.is_array());
  // With a detached HEAD git puts a pseudo-branch at the front, so every real branch moves down by
  // one: local is now at index 1 and main at index 2. main must have lost its current flag, as
  // only the pseudo-branch is checked out.
  EXPECT_EQ(detached[0],
            Json({{"name", "(HEAD detached at " + short_hash + ")"}, {"current", true}, {"remote", false}}));
  EXPECT_EQ(detached[2]["current"], false);

  // One remote gives two entries, as in `git remote -v`: one for fetching and one for pushing,
  // here with the same address.
  EXPECT_EQ(call("git_remote_list", {{"path", clone}}),
            ok(Json::array({Json{{"name", "origin"}, {"url", bare}, {"type", "fetch"}},
                            Json{{"name", "origin"}, {"url", bare}, {"type", "push"}}})));
}

TEST_F(GitTest, LogAndLogGraph) {
  // The history gets one commit per day: initial on day 1, "add side" on a branch on day 2,
  // "append" on main on day 3, the merge on day 4 and "drop lines" on day 5. The dates leave no
  // ties, so newest first is a fixed order even across the two branches.
  auto repo = make_repo("h", {{"lines", "1\n2\n3\n"}});
  std::string root_commit = head(repo);
  git(repo, {"checkout", "-q", "-b", "side"});
  root_.write("h/side", "s\n");
  git(repo, {"add", "side"});
  git(repo, {"commit", "-q", "-m", "add side"}, 2);
  std::string side_commit = head(repo);
  git(repo, {"checkout", "-q", "main"});
  root_.write("h/lines", "1\n2\n3\n4\n");
  git(repo, {"commit", "-q", "-am", "append"}, 3);
  std::string append_commit = head(repo);
  git(repo, {"merge", "-q", "--no-ff", "-m", "merge side", "side"}, 4);
  std::string merge_commit = head(repo);
  // The file held four lines and keeps one, which makes 3 deletions and no insertion.
  root_.write("h/lines", "1\n");
  git(repo, {"commit", "-q", "-am", "drop lines"}, 5);
  std::string drop_commit = head(repo);

  // A limit of 0 means no entries, not all of them, while null means the default, which is large
  // enough for the five commits here.
  auto answers = calls({{"git_log_graph", {{"path", repo}}},
                        {"git_log", {{"path", repo}, {"limit", 2}}},
                        {"git_log", {{"path", repo}, {"limit", 0}}},
                        {"git_log", {{"path", repo}, {"limit", nullptr}}}});
  // These keys are expected in every graph entry. The counts files_changed, insertions and
  // deletions are added one by one below, because a count that git does not report is left out of
  // the answer instead of being 0.
  auto entry = [](std::string hash, std::vector<std::string> parents, std::string message, int day) {
    return Json{{"hash", hash},
                {"message", message},
                {"author", "Ada Tester"},
                {"date", fmt::format("2024-01-{:02}T12:00:00+00:00", day)},
                {"parent_hashes", parents},
                {"email", "ada@example.test"}};
  };
  Json drop = entry(drop_commit, {merge_commit}, "drop lines", 5);
  drop["files_changed"] = 1;
  drop["deletions"] = 3;
  // No counts are added: git log prints no change statistics for a merge commit by default. The
  // parents are in git's order, the branch merged into first.
  Json merge = entry(merge_commit, {append_commit, side_commit}, "merge side", 4);
  Json append = entry(append_commit, {root_commit}, "append", 3);
  append["files_changed"] = 1;
  append["insertions"] = 1;
  Json side = entry(side_commit, {root_commit}, "add side", 2);
  side["files_changed"] = 1;
  side["insertions"] = 1;
  Json initial = entry(root_commit, {}, "initial", 1);
  initial["files_changed"] = 1;
  initial["insertions"] = 3;
  EXPECT_EQ(answers[0], ok(Json::array({drop, merge, append, side, initial})));

  // git_log reports the same commits with only these four fields, so its expected entries are cut
  // from the graph entries.
  auto plain = [](const Json& graph_entry) {
    return Json{{"hash", graph_entry["hash"]},
                {"message", graph_entry["message"]},
                {"author", graph_entry["author"]},
                {"date", graph_entry["date"]}};
  };
  EXPECT_EQ(answers[1], ok(Json::array({plain(drop), plain(merge)})));
  EXPECT_EQ(answers[2], ok(Json::array()));
  ASSERT_TRUE(answers[3]["ok"].is_array());
  EXPECT_EQ(answers[3]["ok"].size(), 5u);
}

TEST_F(GitTest, StagingCommittingAndBranchWork) {
  auto repo = make_repo("w", {{"f", "1\n"}});
  root_.write("w/f", "2\n");
  root_.write("w/g", "g\n");
  // The sequence matters. Both files are staged, the reset with an empty list clears the whole
  // index, and then only f is staged again, so the commit holds f alone. main is checked out
  // before topic is deleted because git will not delete the branch that is checked out.
  auto answers = calls({
      {"git_diff", {{"path", repo}, {"staged", false}}},
      {"git_add", {{"path", repo}, {"files", Json::array({"f", "g"})}}},
      {"git_diff", {{"path", repo}, {"file", "g"}, {"staged", true}}},
      {"git_reset", {{"path", repo}, {"files", Json::array()}}},
      {"git_add", {{"path", repo}, {"files", Json::array({"f"})}}},
      {"git_commit", {{"path", repo}, {"message", "second"}}},
      {"git_create_branch", {{"path", repo}, {"name", "topic"}}},
      {"git_checkout", {{"path", repo}, {"branch", "main"}}},
      {"git_delete_branch", {{"path", repo}, {"name", "topic"}}},
      {"git_diff", {{"path", repo}}},
  });
  // Only a part of the diff is compared, since its header also holds object hashes.
  EXPECT_NE(answers[0]["ok"].get<std::string>().find("-1\n+2\n"), std::string::npos) << answers[0];
  EXPECT_EQ(answers[1], ok(nullptr));
  EXPECT_NE(answers[2]["ok"].get<std::string>().find("+++ b/g\n@@ -0,0 +1 @@\n+g\n"), std::string::npos);
  EXPECT_EQ(answers[3], ok(nullptr));
  EXPECT_EQ(answers[4], ok(nullptr));
  // The commit command answers with the full hash of the new commit. The branch commands after it
  // move no commit, so HEAD still gives the same hash here.
  EXPECT_EQ(answers[5], ok(head(repo)));
  EXPECT_EQ(git(repo, {"log", "-1", "--format=%s"}), "second\n");
  EXPECT_EQ(answers[6], ok(nullptr));
  EXPECT_EQ(answers[7], ok(nullptr));
  EXPECT_EQ(answers[8], ok(nullptr));
  // `staged` has no default: leaving it out is an error about the arguments, not a diff of the
  // work tree.
  EXPECT_EQ(answers[9],
            err("invalid args `staged` for command `git_diff`: command git_diff missing required key staged"));
  // The reset emptied the index of g, so it stayed untracked through the commit.
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "?? g\n");
  EXPECT_EQ(git(repo, {"branch", "--list", "topic"}), "");
}

TEST_F(GitTest, StashActions) {
  auto repo = make_repo("s", {{"f", "1\n"}});
  root_.write("s/f", "2\n");
  // The message is used by push and ignored by list. The last entry pairs a path that does not
  // exist with a capitalised action: the answer names the action, which shows that actions are
  // case-sensitive and checked before git is started in the folder.
  auto answers = calls({
      {"git_stash", {{"path", repo}, {"action", "push"}, {"message", "keep this"}}},
      {"git_stash", {{"path", repo}, {"action", "list"}, {"message", "ignored"}}},
      {"git_stash", {{"path", repo}, {"action", "pop"}}},
      {"git_stash", {{"path", repo}, {"action", "apply"}}},
      {"git_stash", {{"path", "/nonexistent"}, {"action", "Push"}}},
  });
  EXPECT_TRUE(answers[0].contains("ok")) << answers[0];
  EXPECT_EQ(answers[1], ok("stash@{0}: On main: keep this\n"));
  EXPECT_TRUE(answers[2].contains("ok")) << answers[2];
  EXPECT_EQ(answers[3], err("Unknown stash action: apply"));
  EXPECT_EQ(answers[4], err("Unknown stash action: Push"));
  // The pop brought the edit back to the work tree, unstaged as before.
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), " M f\n");
}

TEST_F(GitTest, OperandsThatLookLikeOptionsAreRefused) {
  auto repo = make_repo("o", {{"f", "1\n"}});
  // Each value would reach git as an operand but starts with a dash, which git could read as an
  // option. The refusal quotes the argument by its JSON key. This repository has no remote called
  // origin, yet the pull complains about the branch, so the check comes before git looks for the
  // remote.
  auto answers = calls({
      {"git_checkout", {{"path", repo}, {"branch", "-f"}}},
      {"git_checkout", {{"path", repo}, {"branch", "-- f"}}},
      {"git_delete_branch", {{"path", repo}, {"name", "-D"}}},
      {"git_create_branch", {{"path", repo}, {"name", "ok"}, {"startPoint", "--orphan"}}},
      {"git_push", {{"path", repo}, {"remote", "--receive-pack=x"}}},
      {"git_pull", {{"path", repo}, {"remote", "origin"}, {"branch", "-x"}}},
      {"git_fetch", {{"path", repo}, {"remote", "--upload-pack=x"}}},
  });
  EXPECT_EQ(answers[0], err("invalid branch '-f': must not begin with '-'"));
  EXPECT_EQ(answers[1], err("invalid branch '-- f': must not begin with '-'"));
  EXPECT_EQ(answers[2], err("invalid name '-D': must not begin with '-'"));
  EXPECT_EQ(answers[3], err("invalid startPoint '--orphan': must not begin with '-'"));
  EXPECT_EQ(answers[4], err("invalid remote '--receive-pack=x': must not begin with '-'"));
  EXPECT_EQ(answers[5], err("invalid branch '-x': must not begin with '-'"));
  EXPECT_EQ(answers[6], err("invalid remote '--upload-pack=x': must not begin with '-'"));
  // A refused start point must leave no half-done work, so the branch with the acceptable name
  // must not exist either.
  EXPECT_EQ(git(repo, {"branch", "--list", "ok"}), "");
}

TEST_F(GitTest, ShowAnswersTheFileAtHeadByteForByte) {
  std::string binary;
  // All 256 byte values, then doubled to 512 bytes, so the content includes NUL, newlines and
  // sequences that are not valid UTF-8.
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  binary += binary;
  auto repo = make_repo("b", {{"blob.bin", binary}, {"bad.txt", "\xff\xfe"}});
  root_.write("b/blob.bin", "changed in the work tree");
  auto answers = calls({
      {"git_show", {{"path", repo}, {"file", "blob.bin"}}},
      {"git_show", {{"path", repo}, {"file", "missing"}}},
      {"git_run", {{"path", repo}, {"args", Json::array({"show", "HEAD:bad.txt"})}}},
      {"git_show", {{"path", root_.at("nowhere")}, {"file", "x"}}},
  });
  Json bytes = Json::array();
  // File content is answered as an array of numbers, because JSON text could not hold these bytes.
  // The loop variable is unsigned so that byte 0xff becomes 255 and not -1.
  for (unsigned char c : binary) bytes.push_back(c);
  EXPECT_EQ(answers[0], ok(bytes));
  EXPECT_EQ(answers[1], err("git show error: fatal: path 'missing' does not exist in 'HEAD'"));
  // git_run answers with text and does not replace bad bytes: 0xff can never start a UTF-8
  // sequence, so the error points at index 0.
  EXPECT_EQ(answers[2], err("Git output not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"));
  EXPECT_EQ(answers[3], err("Failed to execute git show: No such file or directory (os error 2)"));
}

TEST_F(GitTest, PushPullAndFetchOverTheFileTransport) {
  auto seed = make_repo("seed", {{"f", "1\n"}});
  std::string bare = root_.at("shared.git");
  // The shared repository is bare because git by default refuses a push to a branch that is
  // checked out.
  git(root_.str(), {"clone", "-q", "--bare", seed, bare});
  std::string alice = root_.at("alice"), bob = root_.at("bob");
  git(root_.str(), {"clone", "-q", bare, alice});
  git(root_.str(), {"clone", "-q", bare, bob});
  root_.write("alice/f", "2\n");
  git(alice, {"commit", "-q", "-am", "from alice"}, 2);

  // The order tells the story: alice pushes, bob fetches and is then one commit behind, and his
  // pull catches up. The last two commands name no remote and must work from the clone's own
  // tracking settings, with nothing left to transfer.
  auto answers = calls({
      {"git_push", {{"path", alice}, {"remote", "origin"}, {"branch", "main"}}},
      {"git_fetch", {{"path", bob}, {"remote", "origin"}}},
      {"git_status", {{"path", bob}}},
      {"git_pull", {{"path", bob}, {"remote", "origin"}, {"branch", "main"}}},
      {"git_push", {{"path", bob}}},
      {"git_fetch", {{"path", bob}}},
  });
  // git writes the report of a push or fetch to its error stream, which is not part of a
  // successful answer, so the text is empty.
  EXPECT_EQ(answers[0], ok(""));
  EXPECT_EQ(answers[1], ok(""));
  // bob's main is behind origin/main at this point, but the field holds the bare name without the
  // tracking details git prints beside it.
  EXPECT_EQ(answers[2]["ok"]["branch"], "main");
  ASSERT_TRUE(answers[3].contains("ok")) << answers[3];
  EXPECT_NE(answers[3]["ok"].get<std::string>().find("Fast-forward"), std::string::npos);
  EXPECT_EQ(answers[4], ok(""));
  EXPECT_EQ(answers[5], ok(""));
  // Equal hashes show that the pull moved the branch forward without creating a merge commit.
  EXPECT_EQ(head(bob), head(alice));
  EXPECT_EQ(git(bare, {"rev-parse", "main"}), head(alice) + "\n");
}

TEST_F(GitTest, IsRepoAndInit) {
  std::string plain = root_.mkdir("plain");
  auto answers = calls({
      {"git_is_repo", {{"path", plain}}},
      {"git_is_repo", {{"path", root_.at("missing")}}},
      {"git_init", {{"path", plain}}},
      {"git_is_repo", {{"path", plain}}},
      {"git_init", {{"path", root_.at("missing")}}},
  });
  // An existing folder without a repository is a plain false, while a folder that does not exist
  // is an error, since git cannot be started in it. For the same reason git_init does not create a
  // missing folder.
  EXPECT_EQ(answers[0], ok(false));
  EXPECT_EQ(answers[1], err("Failed to execute git: No such file or directory (os error 2)"));
  EXPECT_EQ(answers[2], ok(nullptr));
  EXPECT_EQ(answers[3], ok(true));
  EXPECT_EQ(answers[4], err("Failed to execute git: No such file or directory (os error 2)"));
}

TEST_F(GitTest, RunnerErrors) {
  auto repo = make_repo("e", {{"f", "1\n"}});
  root_.write("e/f", "2\n");
  std::string outside = root_.mkdir("outside");
  // `diff --quiet` tells of a difference through exit code 1 alone, and f was changed for that
  // purpose. The string with a NUL is built with its length, 3, because otherwise it would end
  // after the a.
  auto answers = calls({
      {"git_run", {{"path", repo}, {"args", Json::array({"diff", "--quiet"})}}},
      {"git_run", {{"path", repo}, {"args", Json::array({"rev-parse", "--verify", "-q", "nothing"})}}},
      {"git_run", {{"path", outside}, {"args", Json::array({"status"})}}},
      {"git_run", {{"path", repo}, {"args", Json::array({"log", "--oneline", std::string("a\0b", 3)})}}},
      {"git_run", {{"path", ""}, {"args", Json::array({"status"})}}},
      {"git_run", {{"path", repo + "/../e"}, {"args", Json::array({"status"})}}},
      {"git_run", {{"path", repo}, {"args", Json::array({"rev-parse", "--abbrev-ref", "HEAD"})}}},
      {"git_status", {{"path", root_.at("missing")}}},
  });
  // An exit code of 1 without any error output still fails, with nothing after the colon.
  EXPECT_EQ(answers[0], err("Git error: "));
  EXPECT_EQ(answers[1], err("Git error: "));
  EXPECT_EQ(answers[2], err("Git error: fatal: not a git repository (or any of the parent directories): .git"));
  // The index counts from zero: log is 0, --oneline is 1 and the argument with the NUL is 2.
  EXPECT_EQ(answers[3], err("argument at index 2 must not contain NUL bytes"));
  EXPECT_EQ(answers[4], err("path must not be empty"));
  // The path leads back to the same repository, so it is the ".." in the text that is refused, not
  // the place it leads to.
  EXPECT_EQ(answers[5], err("path must not contain parent directory references (..)"));
  EXPECT_EQ(answers[6], ok("main\n"));
  EXPECT_EQ(answers[7], err("Failed to execute git: No such file or directory (os error 2)"));
}

TEST_F(GitTest, CloneChecksSchemeAndPathAndRunsNoHooks) {
  auto origin = make_repo("origin", {{"f", "content\n"}});
  std::string hooks = root_.mkdir("template/hooks");
  // git copies the hooks of a template folder into each new repository. A clone checks files out,
  // updates references and writes the index, which are the events these three hooks belong to.
  for (const char* hook : {"post-checkout", "reference-transaction", "post-index-change"}) {
    std::string file = root_.write(std::string("template/hooks/") + hook,
                                   "#!/bin/sh\necho " + std::string(hook) + " >> " + root_.at("marker") + "\n");
    fs::permissions(file, fs::perms::owner_all);
  }
  // Written only after the origin repository was made, so that the set-up's own commands do not
  // get these hooks and create the marker.
  write_config("[init]\n\ttemplateDir = " + root_.at("template") + "\n");

  auto answers = calls({
      {"git_clone", {{"url", origin}, {"path", root_.at("copy")}}},
      {"git_clone", {{"url", "file://" + origin}, {"path", root_.at("copy2")}}},
      {"git_clone", {{"url", "C:\\repo"}, {"path", root_.at("copy3")}}},
      {"git_clone", {{"url", "HTTPS://127.0.0.1:9/none.git"}, {"path", root_.at("copy4")}}},
      {"git_clone", {{"url", origin}, {"path", root_.at("x/../copy5")}}},
      {"git_clone", {{"url", origin}, {"path", root_.at("x\\..\\copy6")}}},
      {"git_clone", {{"url", origin}, {"path", root_.at("a..b")}}},
      {"git_clone", {{"url", origin}, {"path", root_.at("copy")}}},
  });
  EXPECT_EQ(answers[0], ok(nullptr));
  // An address with a scheme is checked, whereas the plain path in the first command is accepted
  // although it leads to the same repository. The scheme is what stands before the colon, in lower
  // case, so "C:\repo" is read as scheme c.
  EXPECT_EQ(answers[1], err("git clone: blocked URL scheme 'file'"));
  EXPECT_EQ(answers[2], err("git clone: blocked URL scheme 'c'"));
  ASSERT_TRUE(answers[3].contains("err"));
  // The upper-case HTTPS gets past the scheme check, as the prefix shows: this error comes from
  // running git, not from the check.
  EXPECT_TRUE(answers[3]["err"].get<std::string>().starts_with("git clone error: ")) << answers[3];
  EXPECT_EQ(answers[4], err("git clone: path must not contain '..'"));
  // A backslash separates path parts just as a slash does. Only a whole part equal to ".." is
  // refused, so "a..b" below is an ordinary name.
  EXPECT_EQ(answers[5], err("git clone: path must not contain '..'"));
  EXPECT_EQ(answers[6], ok(nullptr));
  // The folder was filled by the first clone, and git does not clone into a folder that is not
  // empty. The 24 characters are exactly the prefix "git clone error: fatal: "; the rest of the
  // message is left open.
  EXPECT_EQ(answers[7]["err"].get<std::string>().substr(0, 24), "git clone error: fatal: ");

  std::ifstream content(root_.at("copy/f"));
  std::string line;
  std::getline(content, line);
  EXPECT_EQ(line, "content");
  EXPECT_TRUE(fs::exists(root_.at("a..b/f")));
  EXPECT_FALSE(fs::exists(root_.at("marker")));
}

// Settings a user may well have that change what git prints for a reader.
constexpr const char* kGarblingConfig =
    "[color]\n\tui = always\n\tbranch = always\n\tdiff = always\n\tstatus = always\n"
    "[column]\n\tui = always\n[diff]\n\tnoprefix = true\n\trelative = true\n\texternal = /bin/echo\n"
    "[pager]\n\tbranch = true\n";

// git's own record of a repository's branches, each as git_branches reports one.
Json branches_from_refs(const std::string& refs) {
  Json expected = Json::array();
  std::stringstream lines(refs);
  for (std::string line; std::getline(lines, line);) {
    // "%(HEAD)<TAB>%(refname)<TAB>%(symref)": a symbolic ref is no branch of its own.
    auto first = line.find('\t'), second = line.find('\t', first + 1);
    // For "*<TAB>refs/heads/main<TAB>" the second tab is the last character and the line is kept.
    // For refs/remotes/origin/HEAD a target follows that tab, so the line is skipped.
    if (second + 1 < line.size()) continue;
    std::string ref = line.substr(first + 1, second - first - 1);
    bool remote = ref.starts_with("refs/remotes/");
    // "refs/heads/" has 11 characters and "refs/remotes/" has 13, so refs/remotes/origin/main
    // becomes origin/main: a remote branch keeps the name of its remote.
    std::string name = ref.substr(remote ? 13 : 11);
    expected.push_back({{"name", name}, {"current", line[0] == '*'}, {"remote", remote}});
  }
  return expected;
}

TEST_F(GitTest, BranchesWorktreesAndRemotesUnderAUsersColourAndColumns) {
  use_home_config(kGarblingConfig);
  auto origin = make_repo("origin", {{"f", "1\n"}});
  // The arrow is legal in a branch name, but git branch also prints "->" for a symbolic ref. The
  // branch must therefore not be taken for one or cut at the arrow.
  git(origin, {"branch", "topic/a->b"});
  std::string bare = root_.at("remote repo.git");
  git(root_.str(), {"clone", "-q", "--bare", origin, bare});
  std::string clone = root_.at("clone");
  git(root_.str(), {"clone", "-q", bare, clone});
  git(clone, {"branch", "topic/a->b", "origin/topic/a->b"});
  git(clone, {"branch", "elsewhere"});
  // git branch marks a branch that is checked out in another worktree with a plus sign, which must
  // not end up in the name or make the branch current.
  git(clone, {"worktree", "add", "-q", root_.at("linked"), "elsewhere"});
  // Blanks and parentheses in the address resemble the layout of `git remote -v`, where each
  // address is followed by "(fetch)" or "(push)".
  git(clone, {"remote", "add", "spaced", root_.at("other place/with (parens).git")});

  auto answers = calls({{"git_branches", {{"path", clone}}},
                        {"git_remote_list", {{"path", clone}}},
                        {"git_branches", {{"path", root_.at("linked")}}}});

  Json expected = branches_from_refs(
      git(clone, {"for-each-ref", "--format=%(HEAD)%09%(refname)%09%(symref)", "refs/heads", "refs/remotes"}));
  // elsewhere, main, topic/a->b, and origin's main and topic/a->b; origin's HEAD is skipped.
  ASSERT_EQ(expected.size(), 5u) << expected;
  EXPECT_EQ(answers[0], ok(expected));
  // Seen from the linked worktree, its own branch is the current one and main is elsewhere.
  Json from_linked = branches_from_refs(git(
      root_.at("linked"), {"for-each-ref", "--format=%(HEAD)%09%(refname)%09%(symref)", "refs/heads", "refs/remotes"}));
  EXPECT_EQ(from_linked[0], Json({{"name", "elsewhere"}, {"current", true}, {"remote", false}}));
  EXPECT_EQ(answers[2], ok(from_linked));

  Json remotes = Json::array();
  std::stringstream config(git(clone, {"config", "--get-regexp", "^remote\\..*\\.url$"}));
  for (std::string line; std::getline(config, line);) {
    // "remote.NAME.url URL": a remote's name holds no blank or dot here, its url may.
    std::string key = line.substr(0, line.find(' '));
    // "remote." takes 7 characters and ".url" another 4, 11 together. For remote.origin.url with
    // its 17 characters that leaves 6, the name origin.
    std::string name = key.substr(7, key.size() - 11);
    std::string url = line.substr(key.size() + 1);
    for (const char* type : {"fetch", "push"}) remotes.push_back({{"name", name}, {"url", url}, {"type", type}});
  }
  ASSERT_EQ(remotes.size(), 4u);
  EXPECT_EQ(remotes[0]["url"], bare);
  EXPECT_EQ(answers[1], ok(remotes));
}

TEST_F(GitTest, DiffAndStatusUnderAUsersColourAndPrefixesWhileGitRunKeepsThem) {
  use_home_config(kGarblingConfig);
  auto repo = make_repo("d", {{"f", "1\n"}, {"sub/g", "g\n"}});
  root_.write("d/f", "2\n");
  root_.write("d/new", "n\n");
  // A folder that came with its repository's configuration: its monitor is a command.
  git(repo, {"config", "core.fsmonitor", "touch " + root_.at("monitor-ran") + "; echo"});
  auto answers = calls({{"git_diff", {{"path", repo}, {"staged", false}}},
                        {"git_status", {{"path", repo}}},
                        {"git_log", {{"path", repo}}},
                        {"git_diff", {{"path", repo + "/sub"}, {"staged", false}}}});
  // Checked before git_run is called. That command keeps the configuration it finds, so it may
  // start the monitor and create this file.
  EXPECT_FALSE(fs::exists(root_.at("monitor-ran")));
  // --no-ext-diff is needed because the user's diff.external would otherwise replace the diff with
  // the output of /bin/echo.
  answers.push_back(calls({{"git_run", {{"path", repo}, {"args", Json::array({"diff", "--no-ext-diff"})}}}})[0]);
  ASSERT_TRUE(answers[0].contains("ok")) << answers[0];
  std::string diff = answers[0]["ok"];
  EXPECT_TRUE(diff.starts_with("diff --git a/f b/f\n")) << diff;
  EXPECT_NE(diff.find("--- a/f\n+++ b/f\n@@ -1 +1 @@\n-1\n+2\n"), std::string::npos) << diff;
  // The escape character opens each colour code, so its absence shows that the user's "always" was
  // overridden for this read. For git_run the same character is expected further down.
  EXPECT_EQ(diff.find('\x1b'), std::string::npos) << diff;
  EXPECT_EQ(answers[1],
            ok({{"branch", "main"},
                {"changes", Json::array({change("f", "modified", false), change("new", "untracked", false)})}}));
  EXPECT_EQ(answers[2]["ok"][0]["message"], "initial");
  // From a folder inside, still the whole repository's diff, with its own paths.
  EXPECT_EQ(answers[3], answers[0]);
  // The caller's own arguments run as given, under the caller's configuration: git's bytes.
  EXPECT_EQ(answers[4], ok(git(repo, {"diff", "--no-ext-diff"})));
  EXPECT_NE(answers[4]["ok"].get<std::string>().find('\x1b'), std::string::npos) << answers[4];
}

TEST_F(GitTest, TextThatIsNotUtf8ReadsWithReplacementCharacters) {
  // The literal is split because a hexadecimal escape takes in every hex digit that follows: with
  // the letter a directly after it, "\xed" would become a different and too large value.
  const std::string latin1_name =
                        "Jos\xe9 Mar\xed"
                        "a",
                    latin1_subject = "r\xe9sum\xe9 of the caf\xe9";
  auto repo = make_repo("l", {{"menu.txt", "caf\xe9\ncr\xe8me\n"}, {"plain.txt", "a\n"}});
  root_.write("l/plain.txt", "b\n");
  // Staged so that write-tree yields a tree that differs from the parent's by this one file, the
  // single changed file expected from the graph later on.
  git(repo, {"add", "plain.txt"});
  // Written as an object of its own: git's commit commands would convert the Latin-1 bytes,
  // which commits made by older tools still hold.
  std::string tree = std::string(git::trim(git(repo, {"write-tree"})));
  // The layout is git's own for commit objects: headers, an empty line, then the message. The
  // timestamp 1704196800 is 2024-01-02 12:00 UTC, one day after the first commit, so this commit
  // is listed first.
  root_.write("commit-object", "tree " + tree + "\nparent " + head(repo) + "\nauthor " + latin1_name +
                                   " <jose@example.test> 1704196800 +0000\ncommitter " + latin1_name +
                                   " <jose@example.test> 1704196800 +0000\n\n" + latin1_subject + "\n");
  std::string commit =
      std::string(git::trim(git(repo, {"hash-object", "-t", "commit", "-w", root_.at("commit-object")})));
  // hash-object only stores the object. The branch has to be moved to it by hand before log can
  // find it.
  git(repo, {"update-ref", "HEAD", commit});
  root_.write("l/menu.txt", "caf\xe9\nth\xe9\n");
  root_.write("l/plain.txt", "c\n");

  auto answers = calls({{"git_diff", {{"path", repo}, {"staged", false}}},
                        {"git_log", {{"path", repo}}},
                        {"git_log_graph", {{"path", repo}, {"limit", 1}}},
                        {"git_status", {{"path", repo}}}});

  // The whole diff, each Latin-1 byte as U+FFFD and every other byte as git wrote it.
  std::string raw_diff = git(repo, {"diff"});
  // Guards the test itself: if git had printed valid UTF-8, the comparison below would hold
  // without any byte being replaced.
  ASSERT_FALSE(utf8::is_valid(raw_diff));
  EXPECT_EQ(answers[0], ok(utf8::decode_lossy(raw_diff)));
  EXPECT_NE(raw_diff.find("-b\n+c\n"), std::string::npos);

  // Every commit, as `git log -z` lists them.
  Json log = Json::array();
  std::string records = git(repo, {"log", "-z", "--format=%H%n%s%n%an%n%aI"});
  std::stringstream split(records);
  // -z ends each commit with a NUL, so records are split on that and their four fields on
  // newlines. The reads below must follow the order of the format string: hash, subject, author,
  // date.
  for (std::string record; std::getline(split, record, '\0');) {
    std::stringstream lines(record);
    std::string hash, subject, author, date;
    std::getline(lines, hash), std::getline(lines, subject), std::getline(lines, author), std::getline(lines, date);
    log.push_back({{"hash", hash},
                   {"message", utf8::decode_lossy(subject)},
                   {"author", utf8::decode_lossy(author)},
                   {"date", date}});
  }
  ASSERT_EQ(log.size(), 2u);
  // EF BF BD is U+FFFD in UTF-8. Each of the two Latin-1 bytes became one such character, and the
  // ASCII letters around them are unchanged.
  EXPECT_EQ(log[0]["author"],
            "Jos\xEF\xBF\xBD Mar\xEF\xBF\xBD"
            "a");
  EXPECT_EQ(answers[1], ok(log));
  EXPECT_EQ(answers[2]["ok"][0]["author"], log[0]["author"]);
  EXPECT_EQ(answers[2]["ok"][0]["message"], log[0]["message"]);
  EXPECT_EQ(answers[2]["ok"][0]["files_changed"], 1);
  EXPECT_EQ(
      answers[3],
      ok({{"branch", "main"},
          {"changes", Json::array({change("menu.txt", "modified", false), change("plain.txt", "modified", false)})}}));
}

// The editor's own reads, each as the page sends it.
std::vector<std::pair<std::string, Json>> every_read(const std::string& repo, const std::string& file) {
  // Callers rely on the order: index 0 is the status and index 1 the unstaged diff of the whole
  // repository. New reads belong at the end.
  return {{"git_status", {{"path", repo}}},
          {"git_diff", {{"path", repo}, {"staged", false}}},
          {"git_diff", {{"path", repo}, {"staged", true}}},
          {"git_diff", {{"path", repo}, {"file", file}, {"staged", false}}},
          {"git_log", {{"path", repo}}},
          {"git_log_graph", {{"path", repo}}},
          {"git_branches", {{"path", repo}}},
          {"git_remote_list", {{"path", repo}}},
          {"git_show", {{"path", repo}, {"file", file}}},
          {"git_is_repo", {{"path", repo}}}};
}

// A folder as it may arrive downloaded, its .git included: each way its own files can name a
// program. Every read runs with a change in the work tree and one in the index (each of the
// same size, so that git must read the files), and no program runs, while git in a terminal
// runs each of them.
TEST_F(GitTest, ReadsRunNoProgramTheRepositoryNames) {
  struct Case {
    std::string mechanism;
    std::vector<std::pair<std::string, std::string>> files;  // committed; "PROGRAM" stands for its path
    // Sets the mechanism up once the changes are made: `repo` and the program's path.
    std::function<void(const std::string&, const std::string&)> plant;
    std::vector<std::string> terminal;  // a git command in a terminal that runs the program
    bool with_submodule = false;        // "sub", whose files its own configuration filters
    std::string users_settings = "";    // the user's own configuration, naming a file of the tree
  };
  // Builds the plant step for mechanisms that need one setting: config({"filter.x.clean"}) later
  // runs `git config filter.x.clean <program>`. The setting is captured by value because the
  // returned function is called long after this call has ended.
  auto config = [this](std::vector<std::string> setting) {
    return [this, setting](const std::string& repo, const std::string& program) {
      auto args = setting;
      args.insert(args.begin(), "config");
      args.push_back(program);
      git(repo, args);
    };
  };
  const std::vector<std::pair<std::string, std::string>> filtered = {{".gitattributes", "*.txt filter=x\n"}};
  // The terminal command has to fit the mechanism. `add` rewrites the index and so fires
  // post-index-change, `status` compares file contents and so needs clean filters and the monitor,
  // and `diff` is what uses text converters and diff drivers.
  const std::vector<Case> cases = {
      {"post-index-change hook",
       {},
       [](const std::string& repo, const std::string& program) {
         fs::copy_file(program, repo + "/.git/hooks/post-index-change");
       },
       {"add", "a.txt"}},
      {"core.hooksPath into the tree",
       {{"tools/hooks/README", "hooks\n"}},
       [this](const std::string& repo, const std::string& program) {
         fs::copy_file(program, repo + "/tools/hooks/post-index-change");
         git(repo, {"config", "core.hooksPath", "tools/hooks"});
       },
       {"add", "a.txt"}},
      {"clean filter", filtered, config({"filter.x.clean"}), {"status"}},
      {"process filter", filtered, config({"filter.x.process"}), {"status"}},
      {"filter through include.path to a tracked file",
       {{".gitattributes", "*.txt filter=x\n"}, {"settings/git.cfg", "[filter \"x\"]\n\tclean = PROGRAM\n"}},
       [this](const std::string& repo, const std::string&) {
         // git resolves an include path against the folder of the file that names it. That is .git
         // here, so one step up leads to the tracked settings folder.
         git(repo, {"config", "include.path", "../settings/git.cfg"});
       },
       {"status"}},
      {"driver named in .git/info/attributes",
       {},
       [this](const std::string& repo, const std::string& program) {
         // root_.write expects a path below the temporary folder, so the absolute path is made
         // relative to it first.
         root_.write(fs::relative(repo + "/.git/info/attributes", root_.path()).string(), "*.txt filter=y\n");
         git(repo, {"config", "filter.y.clean", program});
       },
       {"status"}},
      {"submodule's filter",
       {},
       [this](const std::string& repo, const std::string& program) {
         git(repo + "/sub", {"config", "filter.inner.clean", program});
         // The new content has the same length as "sub\n", so the size alone does not show the
         // change and git has to read the file through the filter. The status of the outer
         // repository looks into the submodule, which is how its filter comes to run.
         root_.write(fs::relative(repo + "/sub/s.txt", root_.path()).string(), "SUB\n");
       },
       {"status"},
       true},
      {"textconv", {{".gitattributes", "*.txt diff=t\n"}}, config({"diff.t.textconv"}), {"diff"}},
      {"diff.external", {}, config({"diff.external"}), {"diff"}},
      {"diff driver's command", {{".gitattributes", "*.txt diff=d\n"}}, config({"diff.d.command"}), {"diff"}},
      {"core.fsmonitor", {}, config({"core.fsmonitor"}), {"status"}},
      {"user's core.hooksPath relative to the tree",
       {{".githooks/README", "hooks\n"}},
       [](const std::string& repo, const std::string& program) {
         fs::copy_file(program, repo + "/.githooks/post-index-change");
       },
       {"add", "a.txt"},
       false,
       "[core]\n\thooksPath = .githooks\n"},
      {"user's core.fsmonitor relative to the tree",
       {{"tools/README", "tools\n"}},
       [](const std::string& repo, const std::string& program) { fs::copy_file(program, repo + "/tools/monitor"); },
       {"status"},
       false,
       "[core]\n\tfsmonitor = tools/monitor\n"},
  };

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.mechanism);
    // Rewritten for every case, which also removes the user settings of the case before.
    write_config(c.users_settings);
    std::string name = fmt::format("r{}", i), mark = fmt::format("{}.ran", i);
    // The program comes before the repository because its path is written into the committed
    // files. The case number in the mark's name keeps one case from being credited with another's
    // run.
    std::string prog = program(fmt::format("programs/{}", i), mark);
    std::vector<std::pair<std::string, std::string>> files = {{"a.txt", "one\n"}, {"b.txt", "two\n"}};
    // Taken by value, so that putting the path in place of the 7 characters of "PROGRAM" does not
    // change the table.
    for (auto [file, content] : c.files) {
      if (auto at = content.find("PROGRAM"); at != std::string::npos) content.replace(at, 7, prog);
      files.emplace_back(file, content);
    }
    std::string repo = make_repo(name, files);
    if (c.with_submodule) {
      std::string source =
          make_repo(name + "-source", {{".gitattributes", "*.txt filter=inner\n"}, {"s.txt", "sub\n"}});
      // git by default refuses the file transport when it clones a submodule, so it is allowed for
      // this one command.
      git(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", source, "sub"});
      git(repo, {"commit", "-q", "-m", "submodule"});
    }
    root_.write(name + "/a.txt", "ONE\n");
    root_.write(name + "/b.txt", "TWO\n");
    git(repo, {"add", "b.txt"});
    // Planted last, once the changes are made and b.txt is staged, so that the set-up's own add
    // does not depend on the program. The marks are then cleared in case planting left one.
    c.plant(repo, prog);
    forget_runs();

    auto answers = calls(every_read(repo, "a.txt"));
    // Avoiding the program must not cost the answer: each read still has to succeed, and the
    // checks below look for the real changes.
    for (const auto& answer : answers) EXPECT_TRUE(answer.contains("ok")) << answer;
    auto changes = answers[0]["ok"]["changes"];
    EXPECT_NE(std::find(changes.begin(), changes.end(), change("a.txt", "modified", false)), changes.end()) << changes;
    EXPECT_NE(std::find(changes.begin(), changes.end(), change("b.txt", "modified", true)), changes.end()) << changes;
    EXPECT_NE(answers[1]["ok"].get<std::string>().find("-one\n+ONE\n"), std::string::npos) << answers[1];
    EXPECT_FALSE(ran(mark));

    (void)git_outcome(repo, c.terminal);
    EXPECT_TRUE(ran(mark)) << "git " << fmt::format("{}", fmt::join(c.terminal, " ")) << " did not run it";
  }
}

// The user's own filter (as a large-file tool installs one) and file system monitor stay in
// force for the editor's reads; the repository's monitor beside them is set aside.
TEST_F(GitTest, ReadsKeepTheUsersOwnFilterAndMonitor) {
  std::string clean = program("programs/upper", "clean.ran", "exec tr a-z A-Z");
  std::string monitor = program("programs/monitor", "monitor.ran", "exit 0");
  std::string repos_monitor = program("programs/repos-monitor", "repos-monitor.ran", "exit 0");
  // Must come before the repository is made, so that the first add already runs the filter and
  // stores HELLO for a file that reads hello.
  use_home_config("[filter \"upper\"]\n\tclean = " + clean + "\n[core]\n\tfsmonitor = " + monitor + "\n");
  auto repo = make_repo("u", {{".gitattributes", "*.txt filter=upper\n"}, {"a.txt", "hello\n"}});
  ASSERT_EQ(git(repo, {"show", "HEAD:a.txt"}), "HELLO\n");
  git(repo, {"config", "core.fsmonitor", repos_monitor});
  // Written anew, so that git reads it again rather than trust the index's record of it.
  fs::remove(root_.at("u/a.txt"));
  root_.write("u/a.txt", "hello\n");
  forget_runs();

  auto answers = calls({{"git_status", {{"path", repo}}}, {"git_diff", {{"path", repo}, {"staged", false}}}});
  // The work tree holds hello and the commit HELLO. Only with the clean filter applied do they
  // match, so an empty list shows that the filter was used; without it a.txt would appear as
  // modified.
  EXPECT_EQ(answers[0], ok({{"branch", "main"}, {"changes", Json::array()}}));
  EXPECT_EQ(answers[1], ok(""));
  EXPECT_TRUE(ran("clean.ran"));
  EXPECT_TRUE(ran("monitor.ran"));
  EXPECT_FALSE(ran("repos-monitor.ran"));
}

// Commands the user starts run what git in a terminal runs there: hooks and filters.
TEST_F(GitTest, UserStartedCommandsRunTheRepositorysHooksAndFilters) {
  auto repo = make_repo("t", {{".gitattributes", "*.txt filter=x\n"}, {"a.txt", "one\n"}});
  std::string clean = program("programs/clean", "clean.ran");
  // Set after the first commit. The script passes its input on unchanged, so it affects the
  // content of no commit and only leaves its mark.
  git(repo, {"config", "filter.x.clean", clean});
  // A pre-commit hook that exits with anything but 0 stops the commit, hence the explicit exit 0.
  std::string hook = program("programs/hook", "hook.ran", "exit 0");
  fs::copy_file(hook, repo + "/.git/hooks/pre-commit");
  root_.write("t/a.txt", "two\n");
  forget_runs();
  auto answers = calls({{"git_add", {{"path", repo}, {"files", Json::array({"a.txt"})}}},
                        {"git_commit", {{"path", repo}, {"message", "second"}}}});
  EXPECT_EQ(answers[0], ok(nullptr));
  EXPECT_EQ(answers[1], ok(head(repo)));
  EXPECT_TRUE(ran("clean.ran"));
  EXPECT_TRUE(ran("hook.ran"));
}

// A repository's core.worktree that leads away from the folder holding it is not followed by
// the reads; a submodule's, which leads back to its own folder, is.
TEST_F(GitTest, ReadsFollowNoWorkTreeOutsideTheFolder) {
  root_.write("elsewhere/secret.txt", "s\n");
  auto away = make_repo("away", {{"f", "1\n"}});
  git(away, {"config", "core.worktree", root_.at("elsewhere")});
  auto above = make_repo("above", {{"f", "1\n"}});
  // Here the work tree is the folder above the repository. It does contain the repository, but
  // still counts as outside the folder that was asked about.
  git(above, {"config", "core.worktree", root_.str()});
  auto super = make_repo("super", {{"f", "1\n"}});
  auto source = make_repo("source", {{"s", "1\n"}});
  git(super, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", source, "sub"});
  // Checks the premise: git itself wrote core.worktree for the submodule, so the reads cannot
  // simply refuse every repository that has this setting.
  ASSERT_NE(git(super + "/sub", {"config", "core.worktree"}), "");

  for (const auto& folder : {away, above}) {
    SCOPED_TRACE(folder);
    auto answers = calls({{"git_status", {{"path", folder}}},
                          {"git_log", {{"path", folder}}},
                          {"git_show", {{"path", folder}, {"file", "f"}}},
                          {"git_is_repo", {{"path", folder}}}});
    EXPECT_EQ(answers[0], err("Git error: Not a git repository"));
    EXPECT_EQ(answers[1], err("Git error: Not a git repository"));
    EXPECT_EQ(answers[2], err("git show error: Not a git repository"));
    // The question whether this is a repository is answered with false, where the other reads
    // report an error.
    EXPECT_EQ(answers[3], ok(false));
  }
  root_.write("super/sub/s", "2\n");
  auto answers = calls({{"git_status", {{"path", super + "/sub"}}}, {"git_is_repo", {{"path", super + "/sub"}}}});
  EXPECT_EQ(answers[0], ok({{"branch", "main"}, {"changes", Json::array({change("s", "modified", false)})}}));
  EXPECT_EQ(answers[1], ok(true));
}

// Fetching and pulling never start a transport program that the repository's configuration
// names; the user's own ssh command is the one that runs.
TEST_F(GitTest, FetchAndPullStartNoTransportProgramTheRepositoryNames) {
  auto origin = make_repo("origin", {{"f", "1\n"}});
  // Exits with 1, so that the connection fails right after the mark is made and no server is
  // needed.
  std::string users_ssh = program("programs/users-ssh", "users-ssh.ran", "exit 1");
  struct Case {
    std::string mechanism;
    std::vector<std::vector<std::string>> settings;  // "PROGRAM" stands for the repository's program
    bool users_ssh;
  };
  const std::vector<Case> cases = {
      {"core.sshCommand", {{"core.sshCommand", "PROGRAM"}, {"remote.origin.url", "ssh://127.0.0.1:9/r.git"}}, false},
      {"core.sshCommand beside the user's",
       {{"core.sshCommand", "PROGRAM"}, {"remote.origin.url", "ssh://127.0.0.1:9/r.git"}},
       true},
      {"ext:: remote", {{"protocol.ext.allow", "always"}, {"remote.origin.url", "ext::PROGRAM"}}, false},
      {"remote's upload-pack", {{"remote.origin.uploadpack", "PROGRAM"}}, false},
      // git looks for "git-remote-" and the name, here a path through a folder of the tree.
      {"remote's helper by a path", {{"remote.origin.vcs", "../../helper"}}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.mechanism);
    write_config(c.users_ssh ? "[core]\n\tsshCommand = " + users_ssh + "\n" : "");
    std::string mark = fmt::format("{}.ran", i);
    // Hands over to the real git-upload-pack, so that where the program is named as the remote's
    // upload-pack it can serve a terminal fetch.
    std::string prog = program(fmt::format("programs/{}", i), mark, "exec git-upload-pack \"$@\"");
    std::string clone = root_.at(fmt::format("clone{}", i));
    git(root_.str(), {"clone", "-q", origin, clone});
    // git puts "git-remote-" before the configured "../../helper", which gives
    // git-remote-../../helper. The first part must exist as a folder for the path to resolve; the
    // next part steps back out of it and arrives at helper in the clone, where the program is
    // copied.
    root_.mkdir(fmt::format("clone{}/git-remote-..", i));
    fs::copy_file(prog, clone + "/helper");
    for (auto setting : c.settings) {
      // The placeholder may follow other text: in "ext::PROGRAM" it starts at position 5, and the
      // prefix is kept.
      if (auto at = setting[1].find("PROGRAM"); at != std::string::npos) setting[1].replace(at, 7, prog);
      git(clone, {"config", setting[0], setting[1]});
    }
    forget_runs();
    auto answers = calls({{"git_fetch", {{"path", clone}, {"remote", "origin"}}},
                          {"git_pull", {{"path", clone}, {"remote", "origin"}, {"branch", "main"}}}});
    // Both commands have to fail in every case, including the one whose origin is an ordinary
    // local path and only the upload-pack setting is unusual: the setting leads to an error and is
    // not quietly dropped.
    for (const auto& answer : answers) {
      ASSERT_TRUE(answer.contains("err")) << answer;
      EXPECT_TRUE(answer["err"].get<std::string>().starts_with("Git error: ")) << answer;
    }
    EXPECT_FALSE(ran(mark));
    // Checks both directions: the user's ssh program must run in the one case that configures it
    // and in no other.
    EXPECT_EQ(ran("users-ssh.ran"), c.users_ssh);

    (void)git_outcome(clone, {"fetch", "origin"});
    EXPECT_TRUE(ran(mark)) << "git fetch in a terminal did not run it";
  }
}

}  // namespace
}  // namespace orbin
