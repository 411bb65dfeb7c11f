// The product's workbench in the real shell under Xvfb, driven by a fixture page as a user
// would drive it: saves that keep what was not edited, prompts before an edit is lost (keys
// typed while a save, a reload or an open is on its way among them), views that follow the disk,
// a search hit, the terminal across a toggle, changes the watch lost shown all the same, and the
// close request the shell hands the page.
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "shell/window_manager.hpp"
#include "support/build_paths.hpp"
#include "support/byte_json.hpp"
#include "support/watching.hpp"
#include "support/window_shell_support.hpp"

namespace orbin {
namespace {

namespace fs = std::filesystem;
using testing::bytes_json;
using testing::PrivateDisplay;
using testing::save_screenshot;
using testing::ShellRun;

constexpr auto kReportWait = std::chrono::seconds(120);

std::string file_uri(const fs::path& path) { return "file://" + path.string(); }

TEST(ShellWorkbench, KeepsEveryEditUntilTheUserSaysOtherwise) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  testing::TempDir data;
  const fs::path root = data.path() / "project";
  struct Saved {
    const char* name;
    std::string content;
    std::string edited;  // line 2 replaced by "EDITED"
  };
  const Saved saved[] = {
      {"crlf.txt", "a\r\nb\r\nc\r\n", "a\r\nEDITED\r\nc\r\n"},
      {"bom.txt", "\xEF\xBB\xBFx\ny\n", "\xEF\xBB\xBFx\nEDITED\n"},
      {"nofinal.txt", "p\nq", "p\nEDITED"},
      {"mixed.txt", "1\r\n2\n3\r\n4", "1\r\nEDITED\n3\r\n4"},
  };
  for (const auto& s : saved) data.write("project/" + std::string(s.name), s.content);
  data.write("project/crlf-insert.txt", "a\r\nb\r\n");
  data.write("project/sample.cpp",
             "#include <cstdio>\n\n// Prints a greeting.\nint main(int argc, char** argv) {\n"
             "    const char* who = argc > 1 ? argv[1] : \"world\";\n    std::printf(\"hello, %s\\n\", who);\n"
             "    return 0;\n}\n");
  data.write("project/keep.txt", "original\n");
  data.write("project/other.txt", "other\n");
  data.write("project/inflight.txt", "one\n");
  data.write("project/reload.txt", "one\n");
  data.write("project/slow.txt", "slow\n");
  data.write("project/fast.txt", "fast\n");
  data.write("project/conflict.txt", "first\n");
  data.write("project/latin1.txt", "caf\xE9 au lait\n");
  data.write("project/binary.bin", std::string("\x7f"
                                               "ELF\0\0\0",
                                               7));
  {
    std::string big;
    while (big.size() < 6 * 1024 * 1024) big += "a line of a file larger than five megabytes, for the editor\n";
    data.write("project/big.txt", big);
  }
  data.write("project/search.txt", "one\ntwo\nthe needle is here\n");
  {
    // Over the search command's default size limit, which the page raises for its searches.
    std::string log(6 * 1024 * 1024, 'x');
    for (std::size_t at = 100; at < log.size(); at += 101) log[at] = '\n';
    data.write("project/big.log", log + "\na needle twice: needle\n");
  }
  data.write("project/tracked.txt", "tracked\n");
  const std::string git = "cd '" + root.string() +
                          "' && git init -q && git add -A && git -c user.name=t -c user.email=t@t commit -qm start";
  ASSERT_EQ(std::system(git.c_str()), 0);

  ShellRun run(display, data, build_paths::fixture_shell,
               {"fixture/workbench.html?scenario=edits&folder=" + file_uri(root)});
  auto highlighted = run.wait_for("highlighted", 1, kReportWait);
  ASSERT_EQ(highlighted.size(), 1u) << run.log();
  save_screenshot(display, "editor-window.png");
  // The New File dialog: its name field takes the new file's whole path.
  ASSERT_EQ(run.wait_for("new-file-opening", 1, kReportWait).size(), 1u) << run.log();
  const std::string dialog = testing::window_named(display, "New File", std::chrono::seconds(30));
  ASSERT_FALSE(dialog.empty()) << run.log();
  ASSERT_TRUE(testing::xdotool(display, "xdotool windowfocus --sync " + dialog +
                                            " && sleep 0.3 && xdotool key ctrl+a && xdotool type --delay 5 " +
                                            (root / "new.txt").string() + " && sleep 0.5 && xdotool key Return"))
      << run.log();
  auto reports = run.wait_for("workbench", 1, kReportWait);
  ASSERT_EQ(reports.size(), 1u) << run.log();
  const Json& r = reports[0];

  for (const auto& s : saved) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(r["saved"][s.name]["unchanged"], bytes_json(s.content));
    EXPECT_EQ(r["saved"][s.name]["edited"], bytes_json(s.edited));
    EXPECT_EQ(r["saved"][s.name]["modifiedAfterSave"], false);
  }
  EXPECT_EQ(r["insertedLine"], bytes_json("a\r\nnew\r\nb\r\n"));

  const Json& h = r["highlighted"];
  EXPECT_GT(h["spans"].get<int>(), 10) << h;
  EXPECT_EQ(h["lineNumbers"], true);
  EXPECT_EQ(h["tabIndents"], true);
  EXPECT_EQ(h["modifiedShown"], true);
  EXPECT_EQ(h["title"], "● sample.cpp — project — Orbin");
  EXPECT_EQ(h["modifiedAfterUndo"], false);

  const Json& sw = r["switching"];
  EXPECT_EQ(sw["modified"], true);
  EXPECT_EQ(sw["prompt"], "keep.txt has unsaved changes. Save them before opening another file?");
  EXPECT_EQ(sw["afterCancel"],
            Json({{"path", (root / "keep.txt").string()}, {"text", "kept edit"}, {"modified", true}}));
  EXPECT_EQ(sw["afterDiscard"], Json({{"path", (root / "other.txt").string()}, {"disk", "original\n"}}));
  EXPECT_EQ(sw["afterSave"], Json({{"path", (root / "other.txt").string()}, {"disk", "saved edit\n"}}));

  // Keys typed while a save, a reload or an open was on its way are edits still.
  const Json& in_flight = r["inFlight"];
  EXPECT_EQ(in_flight["save"], Json({{"disk", "written\n"},
                                     {"text", "written, then typed\n"},
                                     {"modified", true},
                                     {"title", "● inflight.txt — project — Orbin"},
                                     {"note", false},
                                     {"closing", "inflight.txt has unsaved changes. Save them before closing it?"},
                                     {"diskAfterClose", "written, then typed\n"}}));
  EXPECT_EQ(in_flight["reload"],
            Json({{"note", true},
                  {"text", "typed during the reload\n"},
                  {"modified", true},
                  {"status", (root / "reload.txt").string() + " changed on disk; Reload or Keep my edits"},
                  {"reloaded", "theirs\n"}}));
  EXPECT_EQ(in_flight["open"],
            Json({{"path", (root / "fast.txt").string()}, {"text", "typed into fast\n"}, {"modified", true}}));
  const Json& n = r["newFile"];
  EXPECT_EQ(n["prompt"], "fast.txt has unsaved changes. Save them before creating a new file?");
  EXPECT_EQ(n["askedAgain"], nullptr);
  EXPECT_EQ(n["shown"], Json({{"path", (root / "new.txt").string()}, {"text", ""}, {"modified", false}}));
  EXPECT_EQ(n["disk"], Json({{"created", ""}, {"fast", "fast\n"}}));

  const Json& c = r["conflict"];
  EXPECT_EQ(c["prompt"], "conflict.txt changed on disk since it was opened or last saved. Overwrite it?");
  EXPECT_EQ(c["afterCancel"], "theirs, longer\n");
  EXPECT_EQ(c["afterOverwrite"], "mine\n");

  EXPECT_EQ(r["latin1"]["readOnly"], true);
  EXPECT_EQ(r["latin1"]["marked"], 1);
  EXPECT_NE(r["latin1"]["status"].get<std::string>().find("not UTF-8"), std::string::npos) << r["latin1"];
  EXPECT_EQ(r["binary"], (root / "binary.bin").string() + " is a binary file (7 bytes); it is not shown.");
  EXPECT_GT(r["big"]["lines"].get<int>(), 100000);
  EXPECT_EQ(r["big"]["readOnly"], false);

  EXPECT_EQ(r["fresh"]["newFileShown"], true);
  // The files saved above count as changes already; the saved change to tracked.txt is one more.
  auto changes = [](const Json& line) {
    std::string text = line.is_string() ? line.get<std::string>() : "";
    auto dot = text.find("· ");
    return dot == std::string::npos ? -1 : std::atoi(text.c_str() + dot + 3);
  };
  EXPECT_TRUE(r["fresh"]["git"]["before"].get<std::string>().starts_with("⎇ master · ")) << r["fresh"];
  EXPECT_EQ(changes(r["fresh"]["git"]["after"]), changes(r["fresh"]["git"]["before"]) + 1) << r["fresh"];
  EXPECT_EQ(r["searchHit"], Json({{"line", 3}, {"column", 5}}));
  // It counts matches, not lines, and says what it does not search.
  EXPECT_EQ(r["searchStatus"],
            "0 files, 3 matches of \"needle\" (files over 64 MiB, files that are not UTF-8, hidden entries (names "
            "beginning with a dot) and folders named node_modules, target, .git, dist, build, out, __pycache__, .next "
            "or .cache are not searched)");

  const Json& t = r["terminal"];
  EXPECT_EQ(t["hidden"], true);
  EXPECT_EQ(t["shownAgain"], true);
  EXPECT_EQ(t["sessions"], 1);
  EXPECT_EQ(t["spawns"], 1);
  EXPECT_EQ(t["alive"], true);
  EXPECT_EQ(t["acknowledged"], true);

  EXPECT_EQ(r["recent"], Json::array({root.string()}));
  EXPECT_EQ(r["unserved"], "Toggle Breakpoint is not available in this editor");

  // The close request reached the page, which kept the window open past the shell's wait while
  // the user was asked; "Don't Save" then closed it.
  EXPECT_EQ(r["close"]["prompt"], "search.txt has unsaved changes. Save them before closing the window?");
  ASSERT_EQ(run.wait_for("still-open", 1, std::chrono::seconds(30)).size(), 1u) << run.log();
  EXPECT_TRUE(run.ended_within(std::chrono::seconds(20))) << run.log();
  EXPECT_EQ(testing::read_whole_file(root / "tracked.txt"), "changed\n");
  EXPECT_EQ(testing::read_whole_file(root / "search.txt"), "one\ntwo\nthe needle is here\n");
}

// Before the page leaves for another folder it ends the shells it started.
TEST(ShellWorkbench, LeavingForAnotherFolderEndsThePagesShells) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  testing::TempDir data;
  data.write("project/a.txt", "a\n");
  ShellRun run(display, data, build_paths::fixture_shell,
               {"fixture/workbench.html?scenario=leave&folder=" + file_uri(data.path() / "project")});
  auto leaving = run.wait_for("leaving", 1, kReportWait);
  ASSERT_EQ(leaving.size(), 1u) << run.log();
  const int pid = leaving[0].value("pid", 0);
  ASSERT_GT(pid, 0) << leaving[0];
  EXPECT_FALSE(testing::settle([&] { return testing::process_running(pid); }, false)) << run.log();
}

// A folder of 50,000 files shows its first entries at once: the explorer draws what is in view,
// and nothing waits for the extensions.
TEST(ShellWorkbench, AFolderOfFiftyThousandFilesShowsItsFirstEntriesWithinTwoSeconds) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  testing::TempDir data;
  const fs::path root = data.path() / "many";
  fs::create_directories(root);
  for (int i = 0; i < 50000; ++i) std::ofstream(root / ("file-" + std::to_string(i) + ".txt")) << i << "\n";
  ShellRun run(display, data, build_paths::fixture_shell,
               {"fixture/workbench.html?scenario=many&folder=" + file_uri(root)});
  auto reports = run.wait_for("many", 1, kReportWait);
  ASSERT_EQ(reports.size(), 1u) << run.log();
  const Json& r = reports[0];
  ASSERT_TRUE(r["first"].is_string()) << r;
  // From the page's start, its own module's loading included: the goal is 2 s, with a margin
  // for a loaded machine (and a wider one for the sanitizers' build, whose listing of the
  // folder alone takes seconds). Drawing every row at once took over 30 s.
#if defined(__SANITIZE_ADDRESS__)
  constexpr double kBoundMs = 15000;
#else
  constexpr double kBoundMs = 3000;
#endif
  EXPECT_LT(r["ms"].get<double>(), kBoundMs) << r;
  // Drawn as it comes into view, not all at once.
  EXPECT_LT(r["shown"].get<int>(), 1000) << r;
}

// The threads named `name` in the children of this process.
std::vector<pid_t> child_threads_named(const std::string& name) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    std::ifstream status(proc.path() / "status");
    bool ours = false;
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("PPid:")) ours = std::stoi(line.substr(5)) == ::getpid();
    if (!ours) continue;
    for (const auto& task : fs::directory_iterator(proc.path() / "task", ec)) {
      std::ifstream comm(task.path() / "comm");
      std::string line;
      if (std::getline(comm, line) && line == name) out.push_back(std::stoi(task.path().filename().string()));
    }
  }
  return out;
}

// Changes the folder's watch lost reach the page as a rescan: the window's watch reader is
// stopped (traced, the rest of the window running on) while more changes come than the kernel
// queues; the last of them, a file in a shown subfolder and a rewrite of the open file, are
// lost, and the page shows them all the same.
TEST(ShellWorkbench, ChangesTheWatchLostAreShownAllTheSame) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  testing::TempDir data;
  const fs::path root = data.path() / "project";
  data.write("project/open.txt", "before\n");
  data.write("project/sub/a.txt", "a\n");
  ShellRun run(display, data, build_paths::fixture_shell,
               {"fixture/workbench.html?scenario=rescan&folder=" + file_uri(root)});
  ASSERT_EQ(run.wait_for("rescan-ready", 1, kReportWait).size(), 1u) << run.log();
  std::vector<pid_t> readers;
  ASSERT_TRUE(testing::settle([&] { return (readers = child_threads_named("orbin-watch")).size() == 1; }, true))
      << readers.size() << " watch readers";
  const pid_t reader = readers[0];
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, reader, nullptr, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, reader, nullptr, nullptr), 0) << std::strerror(errno);
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, __WALL), reader);
  for (std::size_t i = 0; i <= testing::queued_changes_limit(); ++i) std::ofstream(root / ("f" + std::to_string(i)));
  data.write("project/sub/late.txt", "late\n");
  data.write("project/open.txt", "after\n");
  ASSERT_EQ(::ptrace(PTRACE_DETACH, reader, nullptr, nullptr), 0) << std::strerror(errno);
  auto reports = run.wait_for("rescan", 1, kReportWait);
  ASSERT_EQ(reports.size(), 1u) << run.log();
  EXPECT_EQ(reports[0], Json({{"kind", "rescan"}, {"lateShown", true}, {"text", "after\n"}}));
}

// A page that cannot answer the close request is closed all the same, after a few seconds.
TEST(ShellWorkbench, APageThatDoesNotAnswerIsClosedAnyway) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  testing::TempDir data;
  fs::create_directories(data.path() / "project");
  ShellRun run(display, data, build_paths::fixture_shell,
               {"fixture/workbench.html?scenario=stuck&folder=" + file_uri(data.path() / "project")});
  ASSERT_EQ(run.wait_for("stuck", 1, kReportWait).size(), 1u) << run.log();
  auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(run.ended_within(std::chrono::seconds(20))) << run.log();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(15));
}

}  // namespace
}  // namespace orbin
