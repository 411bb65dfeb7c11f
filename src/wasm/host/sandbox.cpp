#include "wasm/host/sandbox.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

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

Result<std::string> resolve_workspace_path(std::string_view path, const std::vector<std::string>& folders) {
  auto resolved = resolve_workspace_path_text(path, folders, PathFlavor::Posix);
  if (!resolved) return resolved;
  auto physical = physical_components(*resolved);
  if (!physical) return fail(std::string(kOutsideWorkspace));
  for (const auto& folder : folders) {
    auto root = physical_components(normalize_path(folder, PathFlavor::Posix));
    if (root && root->size() <= physical->size() && std::equal(root->begin(), root->end(), physical->begin()))
      return resolved;
  }
  return fail(std::string(kOutsideWorkspace));
}

}  // namespace orbin::wasm
