// A hostile workspace against the file host functions, through a real extension (the files
// guest) in wasmtime: FIFOs, sockets and devices are refused at once, a copy or rename onto
// the same file keeps it, NUL bytes and hard links lead nowhere, a folder swapped for a link
// leading out never lets outside content through, the walk takes over where a filter refuses
// openat2, and find-files walks past what it cannot read. A workspace folder itself is not the
// extension's to remove, and a checked path keeps the folder it was checked in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "core/json.hpp"
#include "platform/fd.hpp"
#include "support/loaded_extension.hpp"
#include "support/seccomp.hpp"
#include "support/temp_dir.hpp"
#include "wasm/host/sandbox.hpp"
#include "wasm/host/state.hpp"
#include "wasm/runtime.hpp"

namespace orbin::wasm {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;

// A file no call may block on: the FIFO watchdog unblocks any open of it by opening it both
// ways, so a call that would hang fails the test instead of hanging it.
class Confinement : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = dir.mkdir("ws");
    auto created = WasmExtensionRuntime::create();
    ASSERT_TRUE(created) << created.error();
    runtime = *created;
    set_folders({ws});
    auto loaded = runtime->load_extension(fixture_manifest("files"));
    ASSERT_TRUE(loaded) << loaded.error();
  }
  void set_folders(std::vector<std::string> folders) {
    runtime->locked([&](WasmExtensionRuntime::Tables& t) { t.workspace_folders = folders; });
    // The running extension's copy too, as the folder sync gives it.
    runtime->locked([&](WasmExtensionRuntime::Tables& t) {
      for (auto& [id, extension] : t.extensions) extension.host->workspace_folders = folders;
    });
  }
  template <class F>
  auto host(F&& body) {
    return runtime->locked([&](WasmExtensionRuntime::Tables& t) { return body(*t.extensions.at("files").host); });
  }
  // One call of the guest with its argument lines; the JSON it answered.
  Json call(const std::string& function, const std::vector<std::string>& lines) {
    std::string args;
    for (std::size_t i = 0; i < lines.size(); ++i) args += (i ? "\n" : "") + lines[i];
    auto answer = runtime->locked([&](WasmExtensionRuntime::Tables& t) {
      auto& extension = t.extensions.at("files");
      return call_execute_command(extension.bindings, extension.context(), function, args);
    });
    if (!answer) return Json("call failure: " + answer.error().message);
    if (!*answer) return Json("error: " + answer->error());
    return Json::parse(**answer);
  }
  // The same, bounded: a call still running after the bound has its FIFO opened both ways
  // (which ends any open waiting on it) and answers "hung".
  Json bounded_call(const std::string& function, const std::vector<std::string>& lines) {
    auto running = std::async(std::launch::async, [&] { return call(function, lines); });
    if (running.wait_for(10s) == std::future_status::ready) return running.get();
    platform::UniqueFd unblock(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    running.wait();
    return Json("hung");
  }
  std::string at(const std::string& rel) const { return dir.at(rel); }
  static Json err(const std::string& text) { return Json{{"err", text}}; }
  static Json ok(Json value = nullptr) { return Json{{"ok", std::move(value)}}; }

  testing::TempDir dir;
  std::string ws, fifo;
  std::shared_ptr<WasmExtensionRuntime> runtime;
};

// A listening Unix socket at `path`, held open for the test.
platform::UniqueFd make_socket(const std::string& path) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 1) != 0)
    return {};
  return fd;
}

TEST_F(Confinement, FifosSocketsAndDevicesAreRefusedAtOnceByEveryFileFunction) {
  fifo = at("ws/fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto socket = make_socket(at("ws/sock"));
  ASSERT_TRUE(socket);
  std::string plain = dir.write("ws/plain.txt", "plain");
  set_folders({ws, "/dev"});
  const struct {
    std::string path, cause;
  } specials[] = {
      {fifo, "not a regular file: a FIFO"},
      {at("ws/sock"), "not a regular file: a socket"},
      {"/dev/zero", "not a regular file: a character device"},
  };
  for (const auto& special : specials) {
    host([&](WasmHostState& h) { h.documents["file://" + special.path] = {"text", "plaintext"}; });
    const struct {
      std::string function;
      std::vector<std::string> lines;
    } calls[] = {
        {"read-file", {special.path}},
        {"read-file-bytes", {special.path}},
        {"open-text-document", {"file://" + special.path}},
        {"write-file", {special.path, "x"}},
        {"write-file-bytes", {special.path, "x"}},
        {"save-text-document", {"file://" + special.path}},
        {"copy-file", {special.path, at("ws/copy.txt"), "1"}},  // from it
        {"copy-file", {plain, special.path, "1"}},              // onto it
    };
    for (const auto& c : calls)
      EXPECT_EQ(bounded_call(c.function, c.lines), err(special.cause)) << c.function << " " << special.path;
  }
  // A /proc file looks regular but is made as it is read.
  set_folders({ws, "/proc/self"});
  for (const char* function : {"read-file", "read-file-bytes", "open-text-document"})
    EXPECT_EQ(call(function, {"/proc/self/status"}), err("not a regular file: a /proc entry")) << function;
  EXPECT_EQ(call("copy-file", {"/proc/self/status", at("ws/copy.txt"), "1"}), err("not a regular file: a /proc entry"));
  EXPECT_FALSE(fs::exists(at("ws/copy.txt")));
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
  EXPECT_EQ(testing::read_whole_file(plain), "plain");
}

TEST_F(Confinement, ACopyOrRenameOntoTheSameFileKeepsIt) {
  std::string file = dir.write("ws/a.txt", "keep me");
  ASSERT_EQ(::link(file.c_str(), at("ws/hard").c_str()), 0);
  dir.symlink("a.txt", "ws/link");
  const struct {
    std::string function, source, target;
  } cases[] = {
      {"copy-file", file, file},
      {"copy-file", file, at("ws/link")},
      {"copy-file", file, at("ws/hard")},
      {"copy-file", at("ws/link"), file},
      {"copy-file", at("ws/hard"), file},
      {"rename-file", file, file},
      {"rename-file", at("ws/link"), file},
      {"rename-file", file, at("ws/link")},
      {"rename-file", at("ws/hard"), file},
      {"edit-rename", "file://" + at("ws/link"), "file://" + file},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.function, {c.source, c.target, "1"}), ok()) << c.function << " " << c.source << " " << c.target;
    EXPECT_EQ(testing::read_whole_file(file), "keep me") << c.function << " " << c.source << " " << c.target;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  }
  // Without leave to overwrite, an existing target is still refused.
  EXPECT_EQ(call("copy-file", {file, file, "0"}), err("File exists (os error 17)"));
  EXPECT_EQ(testing::read_whole_file(file), "keep me");
}

TEST_F(Confinement, APathHoldingNulIsRefusedAndTheFileBeforeItIsUntouched) {
  std::string file = dir.write("ws/a.txt", "before");
  const std::string nul_path = file + "\0.bak"s;
  const Json refused = err("path must not contain NUL bytes");
  EXPECT_EQ(call("write-file", {nul_path, "overwritten"}), refused);
  EXPECT_EQ(call("write-file-bytes", {nul_path, "overwritten"}), refused);
  EXPECT_EQ(call("copy-file", {at("ws/a.txt"), nul_path, "1"}), refused);
  EXPECT_EQ(call("delete-file", {nul_path, "0"}), refused);
  EXPECT_EQ(call("read-file", {nul_path}), refused);
  EXPECT_EQ(testing::read_whole_file(file), "before");
}

TEST_F(Confinement, AWriteNeverGoesThroughAHardLinkOutOfTheWorkspace) {
  std::string outside = dir.write("outside/secret", "secret");
  ASSERT_EQ(::link(outside.c_str(), at("ws/planted").c_str()), 0);
  ASSERT_EQ(::link(outside.c_str(), at("ws/planted-too").c_str()), 0);
  ::chmod(at("ws/planted").c_str(), 0640);
  EXPECT_EQ(call("write-file", {at("ws/planted"), "new"}), ok());
  std::string source = dir.write("ws/source.txt", "copied");
  EXPECT_EQ(call("copy-file", {source, at("ws/planted-too"), "1"}), ok());
  EXPECT_EQ(testing::read_whole_file(outside), "secret");
  EXPECT_EQ(testing::read_whole_file(at("ws/planted")), "new");
  EXPECT_EQ(testing::read_whole_file(at("ws/planted-too")), "copied");
  // The replacement keeps the file's mode, and no temporary file is left beside it.
  EXPECT_EQ(fs::status(at("ws/planted")).permissions(), fs::perms(0640));
  auto listed = call("list-dir", {ws})["ok"];
  EXPECT_EQ(listed.size(), 3u) << listed.dump();
}

TEST_F(Confinement, AWorkspaceFolderIsNeitherRemovedNorMovedAwayButWhatItHoldsIs) {
  // Folders named directly, nested in another, and through a link; a folder holding one.
  std::string nested = dir.mkdir("ws/sub/inner");
  std::string linked = dir.mkdir("other");
  std::string link = dir.symlink("other", "other-link");
  dir.mkdir("ws/empty");
  set_folders({ws, nested, link});
  const Json refused = err(std::string(kWorkspaceFolderItself));
  for (const std::string& folder : {ws, nested, link, at("ws/sub")}) {
    const struct {
      std::string function;
      std::vector<std::string> lines;
    } calls[] = {
        {"delete-file", {folder, "1"}},
        {"delete-file", {folder, "0"}},
        {"rename-file", {folder, at("moved"), "1"}},
        {"rename-file", {at("ws/empty"), folder, "1"}},  // replacing the folder with another
        {"edit-delete", {"file://" + folder, "1"}},
        {"edit-rename", {"file://" + folder, "file://" + at("ws/moved")}},
    };
    for (const auto& c : calls) EXPECT_EQ(call(c.function, c.lines), refused) << c.function << " " << folder;
  }
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_directory(linked));
  EXPECT_TRUE(fs::is_directory(at("ws/empty")));
  EXPECT_FALSE(fs::exists(at("moved")) || fs::exists(at("ws/moved")));

  // Inside, everything stays the extension's: files, trees, and a link to a workspace folder,
  // which goes as a link.
  std::string file = dir.write("ws/sub/inner/a.txt", "a");
  dir.write("other/tree/b.txt", "b");
  dir.symlink("../other", "ws/to-other");
  EXPECT_EQ(call("delete-file", {file, "0"}), ok());
  EXPECT_EQ(call("delete-file", {link + "/tree", "1"}), ok());
  EXPECT_EQ(call("rename-file", {at("ws/empty"), at("ws/renamed"), "0"}), ok());
  EXPECT_EQ(call("edit-delete", {"file://" + at("ws/to-other"), "1"}), ok());
  EXPECT_FALSE(fs::exists(file) || fs::exists(at("other/tree")) || fs::exists(at("ws/empty")));
  EXPECT_TRUE(fs::is_directory(at("ws/renamed")));
  EXPECT_FALSE(fs::is_symlink(at("ws/to-other")));
  EXPECT_TRUE(fs::is_directory(linked));
}

// A path keeps the folder it was checked in: copy-file looks its source up, then its target;
// between the two the workspace folder is replaced, so the second look-up opens the new folder,
// and outside folders are opened at once to take any descriptor number that was given up.
TEST_F(Confinement, ACheckedPathKeepsTheFolderItWasCheckedIn) {
  dir.write("ws/passwd", "inside");
  dir.write("outside/passwd", "outside");
  // Lower than the root's descriptor: freed before the second look-up, so that the new root
  // takes it and the old root's number is left for the outside folders.
  platform::UniqueFd placeholder(::open("/", O_PATH | O_CLOEXEC));
  ASSERT_EQ(call("stat-file", {at("ws/passwd")}), ok(1));  // the root is opened here
  std::vector<platform::UniqueFd> outside;
  int lookups = 0;
  set_lookup_hook([&] {
    if (++lookups == 1) {
      placeholder.reset();
      fs::rename(ws, at("ws-old"));
      fs::create_directory(ws);
    } else if (lookups == 2) {
      for (int i = 0; i < 16; ++i)
        outside.emplace_back(::open(at("outside").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
  });
  Json copied = call("copy-file", {at("ws/passwd"), at("ws/copy"), "1"});
  set_lookup_hook(nullptr);
  EXPECT_EQ(lookups, 2);
  EXPECT_EQ(copied, ok());
  EXPECT_EQ(testing::read_whole_file(at("ws/copy")), "inside");
  EXPECT_EQ(testing::read_whole_file(at("outside/passwd")), "outside");
}

// Another process swaps a folder of the workspace with a link leading out, over and over,
// while the extension reads a file through the folder's name.
class ConfinementRace : public Confinement, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    Confinement::SetUp();
    force_component_walk(GetParam());
  }
  void TearDown() override { force_component_walk(false); }
};

TEST_P(ConfinementRace, NoReadThroughASwappedFolderAnswersTheOutsideContent) {
  dir.write("ws/d/f.txt", "inside");
  dir.write("outside/f.txt", "outside");
  dir.symlink("../outside", "ws/l");
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const std::string a = at("ws/d"), b = at("ws/l");
    while (!stop.load()) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) swaps.fetch_add(1);
    }
  });
  constexpr int kReads = 5000;
  Json counts = call("read-many", {std::to_string(kReads), at("ws/d/f.txt"), "outside"});
  stop.store(true);
  swapper.join();
  ASSERT_TRUE(counts.is_object()) << counts.dump();
  EXPECT_EQ(counts["forbidden"], 0) << counts.dump();
  EXPECT_EQ(counts["ok"].get<int>() + counts["err"].get<int>(), kReads);
  EXPECT_GT(counts["ok"].get<int>(), 0) << counts.dump();
  EXPECT_GT(swaps.load(), 100);
}

INSTANTIATE_TEST_SUITE_P(Resolvers, ConfinementRace, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

// Where openat2 cannot be used, every file function still works, by the component walk.
TEST_F(Confinement, FileFunctionsWorkWhereAFilterRefusesOpenat2) {
  dir.write("ws/d/a.txt", "a");
  dir.write("outside/secret", "s");
  dir.symlink("../outside", "ws/out");
  for (int error : {EPERM, EINVAL, E2BIG, ENOSYS}) {
    SCOPED_TRACE(error);
    force_component_walk(false);
    std::vector<Json> answers;
    std::thread filtered([&] {
      if (!testing::refuse_openat2_on_this_thread(error)) return;
      answers = {call("read-file", {at("ws/d/a.txt")}),
                 call("write-file", {at("ws/d/b.txt"), "b"}),
                 call("copy-file", {at("ws/d/b.txt"), at("ws/d/c.txt"), "1"}),
                 call("stat-file", {at("ws/d")}),
                 call("list-dir", {at("ws/d")}),
                 call("delete-file", {at("ws/d/b.txt"), "0"}),
                 call("read-file", {at("ws/out/secret")})};
    });
    filtered.join();
    ASSERT_EQ(answers.size(), 7u) << "the filter was not installed";
    EXPECT_EQ(answers[0], ok("a"));
    EXPECT_EQ(answers[1], ok());
    EXPECT_EQ(answers[2], ok());
    EXPECT_EQ(answers[3], ok(2));
    EXPECT_EQ(answers[4]["ok"].size(), 3u) << answers[4].dump();
    EXPECT_EQ(answers[5], ok());
    EXPECT_EQ(answers[6], err(std::string(kOutsideWorkspace)));
    EXPECT_EQ(testing::read_whole_file(at("ws/d/c.txt")), "b");
    EXPECT_FALSE(fs::exists(at("ws/d/b.txt")));
    fs::remove(at("ws/d/c.txt"));
  }
  force_component_walk(false);
}

TEST_F(Confinement, FindFilesTakesAWorkspaceFolderThatIsAFile) {
  std::string single = dir.write("single.md", "");
  dir.write("ws/a.md", "");
  set_folders({single, ws});
  EXPECT_EQ(call("find-files", {"*.md", "10"}), Json::array({single, ws + "/a.md"}));
  EXPECT_EQ(call("find-files", {"*.md", "1"}), Json::array({single}));
  EXPECT_EQ(call("find-files", {"*.txt", "10"}), Json::array());
}

// The descriptor limit that leaves exactly `spare` descriptor numbers free in this process.
rlim_t limit_leaving(int spare) {
  std::set<int> open;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) open.insert(std::stoi(entry.path().filename()));
  int limit = 0;
  for (int free = 0; free < spare; ++limit)
    if (!open.contains(limit)) ++free;
  return static_cast<rlim_t>(limit);
}

TEST_F(Confinement, FindFilesSkipsAFolderItCannotOpenAndWalksOnWithTheRest) {
  // Twelve folders with a file each, and one folder chain deeper than the descriptors left
  // to the walk: the chain's deep end cannot be opened, everything else is still found.
  std::vector<std::string> shallow;
  for (int i = 0; i < 12; ++i) shallow.push_back(dir.write("ws/f" + std::to_string(i) + "/x.txt", ""));
  std::string chain = "ws/deep";
  for (int i = 0; i < 40; ++i) chain += "/d";
  std::string deep = dir.write(chain + "/deep.txt", "");
  bool unprivileged = ::geteuid() != 0;
  if (unprivileged) {
    dir.write("ws/locked/hidden.txt", "");
    ::chmod(at("ws/locked").c_str(), 0);
  }

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit tight = before;
  tight.rlim_cur = limit_leaving(12);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  Json found = call("find-files", {".txt", "100"});
  ::setrlimit(RLIMIT_NOFILE, &before);
  if (unprivileged) ::chmod(at("ws/locked").c_str(), 0755);

  ASSERT_TRUE(found.is_array()) << found.dump();
  std::vector<std::string> paths = found.get<std::vector<std::string>>();
  for (const auto& path : shallow) EXPECT_NE(std::find(paths.begin(), paths.end(), path), paths.end()) << path;
  EXPECT_EQ(std::find(paths.begin(), paths.end(), deep), paths.end());
  EXPECT_EQ(paths.size(), shallow.size());
  // With descriptors enough, the deep file is found too.
  EXPECT_EQ(call("find-files", {"deep.txt", "100"}), Json::array({deep}));
}

}  // namespace
}  // namespace orbin::wasm
