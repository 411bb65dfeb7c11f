#include "wasm/host/sandbox.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <filesystem>
#include <optional>

#include "core/os_error.hpp"
#include "text/path_check.hpp"
#include "text/path_syntax.hpp"

namespace orbin::wasm {
namespace {

std::optional<paths::Prefix> no_prefix(std::string_view) { return std::nullopt; }

// This machine's paths, split at both separators as the sandbox reads every path text.
constexpr paths::PathSyntax kPosixBothSeparators("/\\", '/', true, no_prefix);

const paths::PathSyntax& syntax_of(PathFlavor flavor) {
  return flavor == PathFlavor::Posix ? kPosixBothSeparators : paths::windows_syntax();
}

// A normalised path; its views point into the text it was read from.
struct Normal {
  std::optional<paths::Component> prefix;
  bool rooted = false;
  std::vector<std::string_view> names;  // a relative path may start with ".."
};

Normal normal_form(std::string_view path, const paths::PathSyntax& syntax) {
  Normal out;
  for (const auto& c : syntax.components(path)) {
    switch (c.kind) {
      case paths::ComponentKind::Prefix:
        out.prefix = c;
        break;
      case paths::ComponentKind::Root:
        out.rooted = true;
        break;
      case paths::ComponentKind::CurrentDir:
        break;
      case paths::ComponentKind::ParentDir:
        if (!out.names.empty() && out.names.back() != "..") {
          out.names.pop_back();
        } else if (!out.prefix && !out.rooted) {
          out.names.push_back("..");
        }
        break;
      case paths::ComponentKind::Name:
        out.names.push_back(c.text);
        break;
    }
  }
  return out;
}

std::string text_of(const Normal& n, const paths::PathSyntax& syntax) {
  std::string out;
  if (n.prefix) out.append(n.prefix->text);
  if (n.rooted) out.push_back(syntax.preferred_separator());
  for (std::size_t i = 0; i < n.names.size(); ++i) {
    if (i) out.push_back(syntax.preferred_separator());
    out.append(n.names[i]);
  }
  return out;
}

bool holds(const Normal& folder, const Normal& path, const paths::PathSyntax& syntax) {
  if (folder.prefix.has_value() != path.prefix.has_value()) return false;
  if (folder.prefix && !syntax.same_component(*folder.prefix, *path.prefix)) return false;
  if (folder.rooted != path.rooted || folder.names.size() > path.names.size()) return false;
  return std::equal(folder.names.begin(), folder.names.end(), path.names.begin());
}

// The components of `path` (normalised, "/" only) with every link followed as far as the path
// exists; what does not exist is taken as written. None for a link loop or an unreadable link.
std::optional<std::vector<std::string>> physical_components(const std::string& path) {
  std::string absolute = path;
  if (absolute.empty() || absolute.front() != '/') {
    std::error_code ec;
    absolute = std::filesystem::current_path(ec).native() + "/" + absolute;
    if (ec) return std::nullopt;
  }
  std::vector<std::string> pending;  // reversed: the next component is at the back
  auto push_reversed = [&pending](std::string_view text) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    while (begin <= text.size()) {
      std::size_t end = std::min(text.find('/', begin), text.size());
      parts.emplace_back(text.substr(begin, end - begin));
      begin = end + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push_reversed(absolute);
  std::vector<std::string> done;
  bool exists = true;
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(std::move(name));
    if (!exists) continue;
    std::string current;
    for (const auto& part : done) current += "/" + part;
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      exists = false;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    constexpr int kMaxLinks = 40;  // as the kernel's own limit
    if (++links > kMaxLinks) return std::nullopt;
    std::error_code ec;
    auto target = std::filesystem::read_symlink(current, ec);
    if (ec) return std::nullopt;
    done.pop_back();
    if (target.native().starts_with('/')) done.clear();
    push_reversed(target.native());
  }
  return done;
}

// Physical components as an absolute path.
std::string absolute_text(const std::vector<std::string>& components) {
  std::string out;
  for (const auto& part : components) out += "/" + part;
  return out.empty() ? "/" : out;
}

// The components from `from` on, as a path relative to the folder they lie in.
std::string relative_text(const std::vector<std::string>& components, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < components.size(); ++i) {
    if (i > from) out.push_back('/');
    out.append(components[i]);
  }
  return out;
}

bool begins_with(const std::vector<std::string>& path, const std::vector<std::string>& root) {
  return root.size() <= path.size() && std::equal(root.begin(), root.end(), path.begin());
}

// A path that passed the sandbox: its normalised text and where it leads, links followed; the
// first workspace folder holding it and that folder's own physical components.
struct Checked {
  std::string normal;
  std::vector<std::string> physical;
  std::size_t folder = 0;
  std::vector<std::string> root;
};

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
std::function<void()> lookup_hook;

// What openat2 answers when it cannot be used at all, rather than for this path.
bool openat2_unusable_error(int error) {
  return error == ENOSYS || error == EPERM || error == EINVAL || error == E2BIG;
}

tl::expected<platform::UniqueFd, int> opened_or_errno(int fd) {
  if (fd < 0) return tl::unexpected(errno);
  return platform::UniqueFd(fd);
}

tl::expected<platform::UniqueFd, int> open_by_openat2(int root, std::string_view relative, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  std::string path = relative.empty() ? std::string(".") : std::string(relative);
  // EAGAIN: a rename elsewhere raced a ".." of this resolution; the kernel asks for a retry.
  for (int attempt = 0; attempt < 8; ++attempt) {
    long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (fd >= 0) return platform::UniqueFd(static_cast<int>(fd));
    if (errno != EINTR && errno != EAGAIN) return tl::unexpected(errno);
  }
  return tl::unexpected(EAGAIN);
}

// One component at a time from `root`: each opened with O_NOFOLLOW relative to the folder
// before it, so no link is followed by the kernel; links are read from the descriptor that
// opened them and followed here, refused when absolute or climbing above `root`.
tl::expected<platform::UniqueFd, int> open_by_walk(int root, std::string_view relative, int flags, mode_t mode) {
  constexpr int kMaxLinks = 40;  // as the kernel's own limit
  std::deque<std::string> pending = split_relative(relative);
  std::vector<platform::UniqueFd> folders;  // below root, innermost last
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
      auto step = opened_or_errno(::openat(here(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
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
    auto opened = opened_or_errno(::openat(here(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (opened) {
      // O_PATH with O_NOFOLLOW opens a link itself.
      if (!(flags & O_PATH) || !is_link(opened->get())) return opened;
      if (int error = follow(opened->get())) return tl::unexpected(error);
      continue;
    }
    // A final link refused by O_NOFOLLOW (ENOTDIR when O_DIRECTORY is asked for too).
    int error = opened.error();
    if (error != ELOOP && error != ENOTDIR) return opened;
    auto link = opened_or_errno(::openat(here(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!link || !is_link(link->get())) return tl::unexpected(error);
    if (int failed = follow(link->get())) return tl::unexpected(failed);
  }
  // Nothing named, or the last step was "..": the folder reached.
  return opened_or_errno(::openat(here(), ".", flags | O_CLOEXEC, mode));
}

}  // namespace

std::string_view strip_file_scheme(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  return uri.starts_with(kScheme) ? uri.substr(kScheme.size()) : uri;
}

std::string normalize_path(std::string_view path, PathFlavor flavor) {
  const auto& syntax = syntax_of(flavor);
  return text_of(normal_form(path, syntax), syntax);
}

Result<std::string> resolve_workspace_path_text(std::string_view path, const std::vector<std::string>& folders,
                                                PathFlavor flavor) {
  const auto& syntax = syntax_of(flavor);
  Normal normal = normal_form(strip_file_scheme(path), syntax);
  for (const auto& folder : folders) {
    if (holds(normal_form(folder, syntax), normal, syntax)) return text_of(normal, syntax);
  }
  // With no folder known nothing is allowed: an extension loaded before the editor names its
  // folders must not reach the rest of the machine.
  return fail(std::string(kOutsideWorkspace));
}

namespace {

Result<Checked> sandbox_check(std::string_view path, const std::vector<std::string>& folders) {
  if (auto no_nul = check_no_nul(path); !no_nul) return fail(no_nul.error());
  auto resolved = resolve_workspace_path_text(path, folders, PathFlavor::Posix);
  if (!resolved) return fail(resolved.error());
  auto physical = physical_components(*resolved);
  if (!physical) return fail(std::string(kOutsideWorkspace));
  for (std::size_t i = 0; i < folders.size(); ++i) {
    auto root = physical_components(normalize_path(folders[i], PathFlavor::Posix));
    if (root && begins_with(*physical, *root))
      return Checked{std::move(*resolved), std::move(*physical), i, std::move(*root)};
  }
  return fail(std::string(kOutsideWorkspace));
}

// The text before and after the last "/" of a normalised path ("" before a name at the top of a
// relative path, "/" before one at the root).
std::pair<std::string, std::string> split_last(const std::string& normal) {
  std::size_t slash = normal.rfind('/');
  if (slash == std::string::npos) return {".", normal};
  return {slash == 0 ? "/" : normal.substr(0, slash), normal.substr(slash + 1)};
}

}  // namespace

Result<std::string> resolve_workspace_path(std::string_view path, const std::vector<std::string>& folders) {
  auto checked = sandbox_check(path, folders);
  if (!checked) return fail(checked.error());
  return std::move(checked->normal);
}

tl::expected<platform::UniqueFd, int> open_beneath(int root, std::string_view relative, int flags, mode_t mode) {
  if (!walk_forced.load() && !openat2_unusable.load()) {
    auto opened = open_by_openat2(root, relative, flags, mode);
    if (opened || (opened.error() != EAGAIN && !openat2_unusable_error(opened.error()))) return opened;
    // A refusal the walk answers alike (EPERM for O_NOATIME, say) costs only the walk's speed.
    if (opened.error() != EAGAIN) openat2_unusable.store(true);
  }
  return open_by_walk(root, relative, flags, mode);
}

void force_component_walk(bool forced) {
  walk_forced.store(forced);
  openat2_unusable.store(false);
}

void set_lookup_hook(std::function<void()> hook) { lookup_hook = std::move(hook); }

std::string beneath_failure(int error) {
  return error == EXDEV ? std::string(kOutsideWorkspace) : os_error_text(error);
}

tl::expected<platform::UniqueFd, int> WorkspacePath::open(int flags, mode_t mode) const {
  if (relative.empty() && !root_is_directory) {
    // The workspace folder is itself a file, or missing: its own name is trusted as the folder.
    return opened_or_errno(::open(physical.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  }
  if (!root) return tl::unexpected(ENOENT);
  return open_beneath(root->get(), relative, flags, mode);
}

WorkspaceRoots::Root& WorkspaceRoots::root_at(std::size_t index, std::vector<std::string> components,
                                              const std::vector<std::string>& folders) {
  if (roots_.size() != folders.size()) roots_.resize(folders.size());
  Root& root = roots_[index];
  std::string text = absolute_text(components);
  struct stat now {};
  bool exists = ::stat(text.c_str(), &now) == 0;
  bool current = root.fd && root.folder == folders[index] && root.physical == components && exists &&
                 now.st_dev == root.device && now.st_ino == root.inode;
  if (!current) {
    // Paths located before keep the old descriptor open for as long as they are held.
    root = Root{folders[index], std::move(components), nullptr, false, 0, 0};
    platform::UniqueFd fd(exists ? ::open(text.c_str(), O_PATH | O_CLOEXEC) : -1);
    if (fd) {
      root.fd = std::make_shared<const platform::UniqueFd>(std::move(fd));
      struct stat opened {};
      if (::fstat(root.fd->get(), &opened) == 0) {
        root.is_directory = S_ISDIR(opened.st_mode);
        root.device = opened.st_dev;
        root.inode = opened.st_ino;
      }
    }
  }
  return root;
}

WorkspaceRoots::Root* WorkspaceRoots::root_holding(const std::vector<std::string>& physical,
                                                   const std::vector<std::string>& folders) {
  for (std::size_t i = 0; i < folders.size(); ++i) {
    auto components = physical_components(normalize_path(folders[i], PathFlavor::Posix));
    if (components && begins_with(physical, *components)) return &root_at(i, std::move(*components), folders);
  }
  return nullptr;
}

Result<WorkspacePath> WorkspaceRoots::locate(std::string_view path, const std::vector<std::string>& folders) {
  auto checked = sandbox_check(path, folders);
  if (!checked) return fail(checked.error());
  // The folder the sandbox found holding the path, its components already resolved.
  Root& root = root_at(checked->folder, std::move(checked->root), folders);
  WorkspacePath out;
  out.path = std::move(checked->normal);
  out.physical = absolute_text(checked->physical);
  out.root = root.fd;
  out.root_is_directory = root.is_directory;
  out.relative = relative_text(checked->physical, root.physical.size());
  if (lookup_hook) lookup_hook();
  return out;
}

Result<WorkspaceEntry> WorkspaceRoots::locate_entry(std::string_view path, const std::vector<std::string>& folders) {
  auto checked = sandbox_check(path, folders);
  if (!checked) return fail(checked.error());
  auto [parent_text, name] = split_last(checked->normal);
  if (name.empty()) return fail(os_error_text(EBUSY));  // the root of the machine
  auto parent = physical_components(parent_text);
  if (!parent) return fail(std::string(kOutsideWorkspace));
  // The entry as named, its last component not followed: a link to a workspace folder is the
  // extension's to remove, the folder itself (named through a link or not) is not.
  std::vector<std::string> entry = *parent;
  entry.push_back(name);
  const Normal named = normal_form(checked->normal, kPosixBothSeparators);
  for (const auto& folder : folders) {
    auto components = physical_components(normalize_path(folder, PathFlavor::Posix));
    if (holds(named, normal_form(folder, kPosixBothSeparators), kPosixBothSeparators) ||
        (components && begins_with(*components, entry)))
      return fail(std::string(kWorkspaceFolderItself));
  }
  Root* root = root_holding(*parent, folders);
  if (!root) return fail(std::string(kOutsideWorkspace));
  if (!root->is_directory) return fail(os_error_text(root->fd ? ENOTDIR : ENOENT));
  auto opened = open_beneath(root->fd->get(), relative_text(*parent, root->physical.size()), O_PATH | O_DIRECTORY);
  if (!opened) return fail(beneath_failure(opened.error()));
  if (lookup_hook) lookup_hook();
  return WorkspaceEntry{std::move(checked->normal), std::move(*opened), std::move(name)};
}

}  // namespace orbin::wasm
