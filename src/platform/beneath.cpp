// Resolution of paths by their links: opens confined beneath a folder, and where a path leads.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <memory>

#include "platform/folder.hpp"

namespace orbin::platform {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit

// Components of a path below a folder, split at "/"; empty and "." components dropped.
std::deque<std::string> split_relative(std::string_view text) {
  std::deque<std::string> parts;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = std::min(text.find('/', begin), text.size());
    std::string_view part = text.substr(begin, end - begin);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    begin = end + 1;
  }
  return parts;
}

std::atomic<bool> walk_forced{false};
std::atomic<bool> openat2_unusable{false};

// What openat2 answers when it cannot be used at all, and also for some paths of its own (EPERM
// for a write to an immutable file, EINVAL for a flag the file system does not take).
bool openat2_unusable_error(int error) {
  return error == ENOSYS || error == EPERM || error == EINVAL || error == E2BIG;
}

// Whether openat2 itself is refused, asked of a path every process may open ("/" as a handle):
// an answer that only one file earned leaves it in use.
bool openat2_refused() {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
    return false;
  }
  return openat2_unusable_error(errno);
}

ErrnoOr<UniqueFd> open_by_openat2(int root, std::string_view relative, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  std::string path = relative.empty() ? std::string(".") : std::string(relative);
  // EAGAIN: a rename elsewhere raced a ".." of this resolution; the kernel asks for a retry.
  for (int attempt = 0; attempt < 8; ++attempt) {
    long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != EINTR && errno != EAGAIN) return tl::unexpected(errno);
  }
  return tl::unexpected(EAGAIN);
}

// One component at a time from `root`: each opened with O_NOFOLLOW relative to the folder
// before it, so no link is followed by the kernel; links are read from the descriptor that
// opened them and followed here, refused when absolute or climbing above `root`.
ErrnoOr<UniqueFd> open_by_walk(int root, std::string_view relative, int flags, mode_t mode) {
  std::deque<std::string> pending = split_relative(relative);
  std::vector<UniqueFd> folders;  // below root, innermost last
  int links = 0;
  auto here = [&] { return folders.empty() ? root : folders.back().get(); };
  // Reads the link open as `link` and puts its components before the rest: 0 or the errno.
  auto follow = [&](int link) -> int {
    char target[PATH_MAX];
    ssize_t n = ::readlinkat(link, "", target, sizeof target);
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) == sizeof target) return ENAMETOOLONG;
    if (++links > kMaxLinks) return ELOOP;
    std::string_view text(target, static_cast<std::size_t>(n));
    if (text.starts_with('/')) return EXDEV;
    auto parts = split_relative(text);
    pending.insert(pending.begin(), parts.begin(), parts.end());
    return 0;
  };
  auto is_link = [](int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode);
  };
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    bool last = pending.empty();
    if (name == "..") {
      if (folders.empty()) return tl::unexpected(EXDEV);
      folders.pop_back();
      continue;
    }
    if (!last) {
      auto step = owned_or_errno(::openat(here(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!step) return step;
      struct stat st {};
      if (::fstat(step->get(), &st) != 0) return tl::unexpected(errno);
      if (S_ISLNK(st.st_mode)) {
        if (int error = follow(step->get())) return tl::unexpected(error);
        continue;
      }
      if (!S_ISDIR(st.st_mode)) return tl::unexpected(ENOTDIR);
      folders.push_back(std::move(*step));
      continue;
    }
    auto opened = owned_or_errno(::openat(here(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (opened) {
      // O_PATH with O_NOFOLLOW opens a link itself.
      if (!(flags & O_PATH) || !is_link(opened->get())) return opened;
      if (int error = follow(opened->get())) return tl::unexpected(error);
      continue;
    }
    // A final link refused by O_NOFOLLOW (ENOTDIR when O_DIRECTORY is asked for too).
    int error = opened.error();
    if (error != ELOOP && error != ENOTDIR) return opened;
    auto link = owned_or_errno(::openat(here(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!link || !is_link(link->get())) return tl::unexpected(error);
    if (int failed = follow(link->get())) return tl::unexpected(failed);
  }
  // Nothing named, or the last step was "..": the folder reached.
  return owned_or_errno(::openat(here(), ".", flags | O_CLOEXEC, mode));
}

// The components of `text` split at "/", pushed so that the first is at the back.
void push_reversed(std::vector<std::string>& pending, std::string_view text) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = std::min(text.find('/', begin), text.size());
    parts.emplace_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

}  // namespace

ErrnoOr<UniqueFd> open_beneath(int root, std::string_view relative, int flags, mode_t mode) {
  if (!walk_forced.load() && !openat2_unusable.load()) {
    auto opened = open_by_openat2(root, relative, flags, mode);
    if (opened || (opened.error() != EAGAIN && !openat2_unusable_error(opened.error()))) return opened;
    if (opened.error() != EAGAIN) {
      // The file's own answer is the answer; only a refusal of openat2 itself sends this open and
      // every later one to the walk.
      if (!openat2_refused()) return opened;
      openat2_unusable.store(true);
    }
  }
  return open_by_walk(root, relative, flags, mode);
}

void force_component_walk(bool forced) {
  walk_forced.store(forced);
  openat2_unusable.store(false);
}

ErrnoOr<UniqueFd> Folder::open_beneath(std::string_view relative, int flags, mode_t mode) const {
  return platform::open_beneath(fd_, relative, flags, mode);
}

std::string absolute_path_text(const std::vector<std::string>& components) {
  std::string out;
  for (const auto& part : components) out += "/" + part;
  return out.empty() ? "/" : out;
}

ErrnoOr<PhysicalPath> physical_path(std::string_view path) {
  std::string absolute(path);
  if (absolute.empty() || absolute.front() != '/') {
    std::unique_ptr<char, decltype(&std::free)> cwd(::get_current_dir_name(), &std::free);
    if (!cwd) return tl::unexpected(errno);
    absolute = std::string(cwd.get()) + "/" + absolute;
  }
  std::vector<std::string> pending;  // reversed: the next component is at the back
  push_reversed(pending, absolute);
  PhysicalPath out;
  std::vector<std::string>& done = out.components;
  int links = 0;
  std::string current;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(std::move(name));
    if (!out.exists) continue;
    current.clear();
    for (const auto& part : done) current += "/" + part;
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      out.exists = false;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (++links > kMaxLinks) return tl::unexpected(ELOOP);
    char target[PATH_MAX];
    ssize_t n = ::readlink(current.c_str(), target, sizeof target);
    if (n < 0) return tl::unexpected(errno);
    if (static_cast<std::size_t>(n) == sizeof target) return tl::unexpected(ENAMETOOLONG);
    std::string_view text(target, static_cast<std::size_t>(n));
    done.pop_back();
    if (text.starts_with('/')) done.clear();
    push_reversed(pending, text);
  }
  return out;
}

ErrnoOr<std::string> canonical_path(std::string_view path) {
  if (path.empty()) return tl::unexpected(EINVAL);
  // The kernel's resolution says whether the path leads anywhere: the resolver alone takes
  // "file/.." as the file's folder and what is missing as written.
  if (auto reached = Folder::current().status(path, true); !reached) return tl::unexpected(reached.error());
  auto physical = physical_path(path);
  if (!physical) return tl::unexpected(physical.error());
  if (!physical->exists) return tl::unexpected(ENOENT);
  return physical->text();
}

}  // namespace orbin::platform
