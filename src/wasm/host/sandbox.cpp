#include "wasm/host/sandbox.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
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
// exists. None for a link loop or an unreadable link.
std::optional<std::vector<std::string>> physical_components(std::string_view path) {
  auto physical = platform::physical_path(path);
  if (!physical) return std::nullopt;
  return std::move(physical->components);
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

std::function<void()> lookup_hook;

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

void set_lookup_hook(std::function<void()> hook) { lookup_hook = std::move(hook); }

std::string beneath_failure(int error) {
  return error == EXDEV ? std::string(kOutsideWorkspace) : os_error_text(error);
}

tl::expected<platform::UniqueFd, int> WorkspacePath::open(int flags, mode_t mode) const {
  if (relative.empty() && !root_is_directory) {
    // The workspace folder is itself a file, or missing: its own name is trusted as the folder.
    return platform::Folder::current().open_at(physical, flags | O_NOFOLLOW, mode);
  }
  if (!root) return tl::unexpected(ENOENT);
  return root->open_beneath(relative, flags, mode);
}

WorkspaceRoots::Root& WorkspaceRoots::root_at(std::size_t index, std::vector<std::string> components,
                                              const std::vector<std::string>& folders) {
  if (roots_.size() != folders.size()) roots_.resize(folders.size());
  Root& root = roots_[index];
  std::string text = platform::absolute_path_text(components);
  auto now = platform::Folder::current().status(text, true);
  bool current = root.opened && root.folder == folders[index] && root.physical == components && now &&
                 now->device == root.device && now->inode == root.inode;
  if (!current) {
    // Paths located before keep the old descriptor open for as long as they are held.
    root = Root{folders[index], std::move(components), nullptr, false, 0, 0};
    auto fd = now ? platform::Folder::current().open_at(text, O_PATH) : tl::unexpected(now.error());
    if (fd) {
      root.opened = std::make_shared<const platform::Folder>(std::move(*fd));
      if (auto status = platform::status_of(root.opened->fd())) {
        root.is_directory = status->is_folder();
        root.device = status->device;
        root.inode = status->inode;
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
  out.physical = platform::absolute_path_text(checked->physical);
  out.root = root.opened;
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
  if (!root->is_directory) return fail(os_error_text(root->opened ? ENOTDIR : ENOENT));
  auto opened = root->opened->open_beneath(relative_text(*parent, root->physical.size()), O_PATH | O_DIRECTORY);
  if (!opened) return fail(beneath_failure(opened.error()));
  if (lookup_hook) lookup_hook();
  return WorkspaceEntry{std::move(checked->normal), platform::Folder(std::move(*opened)), std::move(name)};
}

}  // namespace orbin::wasm
