// The set-up scripts, run for real with stand-ins on PATH for what a test may not reach: a
// fresh clone's set-up on package sources without a source index, and the query of Rust's native
// libraries, which must write only into a folder of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/build_paths.hpp"
#include "support/temp_dir.hpp"

namespace orbin {
namespace {

namespace fs = std::filesystem;

bool is_null_device(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

// Writes an executable shell script.
std::string write_program(const testing::TempDir& root, const std::string& rel, const std::string& text) {
  std::string path = root.write(rel, "#!/bin/sh\n" + text);
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
  return path;
}

platform::Captured run_bash(const std::vector<std::string>& args,
                            const std::vector<std::pair<std::string, std::string>>& env, const std::string& cwd) {
  platform::SpawnSpec spec;
  spec.program = "bash";
  spec.args = args;
  spec.env = env;
  spec.cwd = cwd;
  auto spawned = platform::spawn(spec);
  EXPECT_TRUE(spawned) << spawned.error();
  if (!spawned) return {};
  auto captured = platform::capture(*spawned);
  EXPECT_TRUE(captured) << captured.error();
  return captured ? *captured : platform::Captured{};
}

std::string path_with(const std::string& first) {
  const char* path = std::getenv("PATH");
  return first + ":" + (path ? path : "/usr/bin:/bin");
}

// A stand-in for rustc that writes nothing: it notes each path it is told to write, with
// whether something was there already, and answers the query as rustc does.
constexpr const char* kRecordingRustc = R"(out=
while [ $# -gt 0 ]; do
  [ "$1" = -o ] && out="$2"
  shift
done
if [ -e "$out" ] || [ -L "$out" ]; then state=existing; else state=new; fi
echo "$state $out" >>"$RUSTC_RECORD"
echo "note: native-static-libs: -lutil -lc"
)";

// rustc writes its output beside the path it is given and renames it over that path, so the
// query points it into a folder of its own: pointed at a device node, as root it would replace
// it. The query is pointed at a stand-in first, so that a query told to write anywhere but into
// a new folder of its own is caught before a real rustc could write there.
TEST(SetupScripts, NativeLibraryQueryWritesOnlyIntoAFolderOfItsOwn) {
  const std::string script = std::string(build_paths::source_dir) + "/scripts/lib/rust-native-libs.sh";
  const std::vector<std::string> query{"-c", "source \"$1\" && rust_native_static_libs", "query", script};
  testing::TempDir root;
  const std::string work = root.mkdir("tmp");
  const std::string record = root.at("record");
  write_program(root, "bin/rustc", kRecordingRustc);

  platform::Captured stood_in =
      run_bash(query, {{"TMPDIR", work}, {"PATH", path_with(root.at("bin"))}, {"RUSTC_RECORD", record}}, work);
  ASSERT_TRUE(stood_in.status) << stood_in.err;
  EXPECT_EQ(stood_in.status->code, 0) << stood_in.err;
  EXPECT_EQ(stood_in.out, "-lutil -lc\n");
  const std::string told = testing::read_whole_file(record);
  ASSERT_TRUE(told.starts_with("new " + work + "/")) << told;
  const fs::path target(told.substr(4, told.size() - 5));
  // Inside a folder made for it below TMPDIR, gone again afterwards.
  ASSERT_EQ(target.parent_path().parent_path(), fs::path(work)) << told;
  ASSERT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
  EXPECT_TRUE(fs::is_empty(work));

  // The real rustc, now that the query is known to point it at a folder of its own.
  platform::Captured real = run_bash(query, {{"TMPDIR", work}}, work);
  ASSERT_TRUE(real.status) << real.err;
  EXPECT_EQ(real.status->code, 0) << real.err;
  EXPECT_NE(real.out.find("-lc"), std::string::npos) << real.out;
  EXPECT_TRUE(fs::is_empty(work));
}

// Package sources as a mirror without a source index serves them: binary packages only. apt
// answers a request for sources with its own refusal, and cannot install anything (the test is
// offline); the builds into the cache are not run either, since the build's own set-up has made
// them. Such a set-up completes and never asks for a source package.
constexpr const char* kAptWithoutSources = R"(echo "apt-get $*" >>"$APT_RECORD"
for arg in "$@"; do
  case "$arg" in
    source | build-dep)
      echo "E: You must put some 'deb-src' URIs in your sources.list" >&2
      exit 100 ;;
    install)
      echo "E: the test's package sources are not reachable" >&2
      exit 100 ;;
  esac
done
)";
constexpr const char* kNoBuilds =
    R"(echo "$0 $*: the test runs no builds; the tool cache lacks what scripts/setup makes" >&2
exit 1
)";

TEST(SetupScripts, AFreshCloneSetsUpWithoutASourceIndex) {
  testing::TempDir root;
  // A clone holds what the set-up reads: its scripts and the runtime's crate (whose files key
  // the runtime's cache).
  const fs::path source(build_paths::source_dir);
  const std::string clone = root.mkdir("clone");
  for (const char* part : {"scripts", "src/wasm/capi"}) {
    fs::create_directories(fs::path(clone) / part);
    fs::copy(source / part, fs::path(clone) / part, fs::copy_options::recursive);
  }
  const std::string record = root.at("apt-record");
  write_program(root, "bin/apt-get", kAptWithoutSources);
  write_program(root, "bin/cargo", kNoBuilds);
  write_program(root, "bin/npm", kNoBuilds);
  const char* cache = std::getenv("ORBIN_CACHE_DIR");
  const char* home = std::getenv("HOME");
  const std::string cache_dir = cache && *cache ? cache : std::string(home ? home : "/root") + "/.cache/orbin";

  platform::Captured setup = run_bash({clone + "/scripts/setup"},
                                      {{"PATH", path_with(root.at("bin"))},
                                       {"APT_RECORD", record},
                                       {"ORBIN_CACHE_DIR", cache_dir},
                                       {"TMPDIR", root.mkdir("tmp")}},
                                      clone);
  ASSERT_TRUE(setup.status) << setup.err;
  EXPECT_EQ(setup.status->code, 0) << setup.out << setup.err;
  EXPECT_EQ(testing::read_whole_file(record).find("source"), std::string::npos) << testing::read_whole_file(record);
  EXPECT_TRUE(is_null_device("/dev/null"));
}

}  // namespace
}  // namespace orbin
