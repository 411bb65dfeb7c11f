/*
 * Reads, builds and compares paths by their text alone, under POSIX or Windows rules held in two
 * constant `PathSyntax` objects. `components` is the centre: it cuts a path into a prefix, a root
 * and names, each with the offset where it ends, and `parent`, `file_name`, `normalize`,
 * `relative` and `common_prefix` work on that list. `join` goes the other way and rebuilds a path
 * from such a list with the preferred separator. Links are not resolved, so a `..` is treated as
 * text.
 */
#include "text/path_syntax.hpp"

#include <cctype>

#include "text/unicode.hpp"

namespace orbin::paths {
namespace {

std::optional<Prefix> no_prefix(std::string_view) { return std::nullopt; }

bool is_windows_separator(char c) { return c == '\\' || c == '/'; }

bool is_drive(std::string_view s) {
  return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// Offset of the next separator at or after `from`, or the end.
std::size_t next_separator(std::string_view s, std::size_t from, bool backslash_only) {
  for (std::size_t i = from; i < s.size(); ++i)
    if (backslash_only ? s[i] == '\\' : is_windows_separator(s[i])) return i;
  return s.size();
}

// "server\share" starting at `from`: the end of the share (or of the server when no share follows).
std::size_t server_share_end(std::string_view s, std::size_t from, bool backslash_only) {
  std::size_t server_end = next_separator(s, from, backslash_only);
  if (server_end == s.size()) return server_end;
  return next_separator(s, server_end + 1, backslash_only);
}

// The order of the tests matters: `\\?\` and `\\.\` also have the shape of a UNC path, so they are
// tried first. After `\\?\` only a backslash separates.
std::optional<Prefix> windows_prefix(std::string_view s) {
  if (s.size() >= 4 && s.substr(0, 4) == "\\\\?\\") {
    std::string_view rest = s.substr(4);
    if (rest.size() >= 4 && rest.substr(0, 4) == "UNC\\")
      return Prefix{PrefixKind::VerbatimUnc, server_share_end(s, 8, true)};
    // The length 6 is the four bytes of `\\?\` and the drive's two; `\\?\C:x` fails this test and
    // becomes the plain verbatim kind.
    if (is_drive(rest) && (rest.size() == 2 || rest[2] == '\\')) return Prefix{PrefixKind::VerbatimDisk, 6};
    return Prefix{PrefixKind::Verbatim, next_separator(s, 4, true)};
  }
  if (s.size() >= 4 && is_windows_separator(s[0]) && is_windows_separator(s[1]) && s[2] == '.' &&
      is_windows_separator(s[3]))
    return Prefix{PrefixKind::Device, next_separator(s, 4, false)};
  if (s.size() >= 3 && is_windows_separator(s[0]) && is_windows_separator(s[1]) && !is_windows_separator(s[2]))
    return Prefix{PrefixKind::Unc, server_share_end(s, 2, false)};
  if (is_drive(s)) return Prefix{PrefixKind::Disk, 2};
  return std::nullopt;
}

constexpr PathSyntax kPosix("/", '/', true, no_prefix);
constexpr PathSyntax kWindows("\\/", '\\', false, windows_prefix);

bool is_drive_prefix(const Prefix& p) { return p.kind == PrefixKind::Disk || p.kind == PrefixKind::VerbatimDisk; }

Component parent_dir_component() { return {ComponentKind::ParentDir, "..", 0, std::nullopt}; }

}  // namespace

const PathSyntax& posix_syntax() { return kPosix; }
const PathSyntax& windows_syntax() { return kWindows; }
const PathSyntax& native_syntax() {
#ifdef _WIN32
  return kWindows;
#else
  return kPosix;
#endif
}

std::optional<Prefix> PathSyntax::prefix(std::string_view path) const { return parse_prefix_(path); }

std::size_t PathSyntax::prefix_length(std::string_view path) const {
  auto p = prefix(path);
  return p ? p->length : 0;
}

bool PathSyntax::is_bare_drive(std::string_view path) const {
  auto p = prefix(path);
  return p && p->kind == PrefixKind::Disk && p->length == path.size();
}

std::vector<Component> PathSyntax::components(std::string_view path) const {
  std::vector<Component> out;
  std::size_t pos = 0;
  auto pre = prefix(path);
  if (pre) {
    out.push_back({ComponentKind::Prefix, path.substr(0, pre->length), pre->length, pre});
    pos = pre->length;
  }
  bool physical_root = pos < path.size() && is_separator(path[pos]);
  if (physical_root) {
    out.push_back({ComponentKind::Root, path.substr(pos, 1), pos + 1, std::nullopt});
    ++pos;
  } else if (pre && pre->has_implicit_root()) {
    out.push_back({ComponentKind::Root, {}, pos, std::nullopt});
  } else if (pos < path.size() && path[pos] == '.' && (pos + 1 == path.size() || is_separator(path[pos + 1]))) {
    // Kept only at the start; the loop below drops later `.` pieces and empty ones, so `./a//./b/`
    // gives `.`, `a` and `b`.
    out.push_back({ComponentKind::CurrentDir, path.substr(pos, 1), pos + 1, std::nullopt});
    ++pos;
  }
  while (pos < path.size()) {
    std::size_t end = pos;
    while (end < path.size() && !is_separator(path[end])) ++end;
    std::string_view piece = path.substr(pos, end - pos);
    if (piece == "..")
      out.push_back({ComponentKind::ParentDir, piece, end, std::nullopt});
    else if (!piece.empty() && piece != ".")
      out.push_back({ComponentKind::Name, piece, end, std::nullopt});
    pos = end + 1;
  }
  return out;
}

bool PathSyntax::is_absolute(std::string_view path) const {
  auto pre = prefix(path);
  std::size_t pos = pre ? pre->length : 0;
  bool physical_root = pos < path.size() && is_separator(path[pos]);
  // `C:x` has a prefix but no root, so it depends on the drive's current folder and is not
  // absolute.
  if (pre) return pre->has_implicit_root() || physical_root;
  return root_alone_is_absolute_ && physical_root;
}

std::string_view PathSyntax::parent(std::string_view path) const {
  auto parts = components(path);
  if (parts.size() < 2) return {};
  ComponentKind last = parts.back().kind;
  if (last == ComponentKind::Prefix || last == ComponentKind::Root) return {};
  // Cutting where the component before the last one ends also drops the separators after it:
  // `a//b/` gives `a`, and `/a` gives `/`.
  return path.substr(0, parts[parts.size() - 2].end);
}

std::string_view PathSyntax::file_name(std::string_view path) const {
  auto parts = components(path);
  if (parts.empty() || parts.back().kind != ComponentKind::Name) return {};
  return parts.back().text;
}

void PathSyntax::append_name(std::string& path, std::string_view name) const {
  // A bare drive gets no separator, since `C:` plus `a` must stay the drive-relative `C:a`; `C:\a`
  // would name another place.
  if (!path.empty() && !is_separator(path.back()) && !is_bare_drive(path)) path.push_back(preferred_);
  path.append(name);
}

// A segment that is absolute or has a prefix replaces the path; one that merely begins with a
// separator keeps the path's prefix, so `\x` pushed on `C:\a` gives `C:\x`. An empty segment
// leaves `a` with a trailing separator.
void PathSyntax::push(std::string& path, std::string_view segment) const {
  if (is_absolute(segment) || prefix(segment)) {
    path.assign(segment);
  } else if (!segment.empty() && is_separator(segment.front())) {
    path.resize(prefix_length(path));
    path.append(segment);
  } else {
    append_name(path, segment);
  }
}

// A prefix or root discards the names before it. `relative` depends on this: from `C:\a` to `D:\b`
// it lists three `..` and then the whole target, and the joined result is `D:\b`.
std::string PathSyntax::join(const std::vector<Component>& parts) const {
  std::string out;
  for (const Component& c : parts) {
    switch (c.kind) {
      case ComponentKind::Prefix:
        out.assign(c.text);
        break;
      case ComponentKind::Root:
        out.resize(prefix_length(out));
        out.push_back(preferred_);
        break;
      default:
        append_name(out, c.text);
    }
  }
  return out;
}

std::string PathSyntax::normalize(std::string_view path) const {
  std::vector<Component> kept;
  for (const Component& c : components(path)) {
    switch (c.kind) {
      case ComponentKind::CurrentDir:
        break;
      case ComponentKind::ParentDir:
        // A `..` cancels a name before it and vanishes after a root: `a/../../b` gives `../b`, and
        // `/../a` gives `/a`.
        if (!kept.empty() && kept.back().kind == ComponentKind::Name)
          kept.pop_back();
        else if (kept.empty() || kept.back().kind != ComponentKind::Root)
          // Nothing to climb out of lexically: the level is kept. Above a root there is nothing.
          kept.push_back(c);
        break;
      default:
        kept.push_back(c);
    }
  }
  return join(kept);
}

bool PathSyntax::same_component(const Component& a, const Component& b) const {
  if (a.kind != b.kind) return false;
  if (a.kind == ComponentKind::Root) return true;
  if (a.kind == ComponentKind::Prefix) {
    if (a.prefix->kind != b.prefix->kind) return false;
    // Drive letters match in either case, while other prefixes and names are compared byte for
    // byte: `C:` equals `c:`, but `A` differs from `a`.
    if (is_drive_prefix(*a.prefix)) return unicode::equals_ignoring_ascii_case(a.text, b.text);
  }
  return a.text == b.text;
}

std::optional<std::string> PathSyntax::relative(std::string_view base, std::string_view target) const {
  bool base_absolute = is_absolute(base);
  bool target_absolute = is_absolute(target);
  // No run of `..` can lead from a relative base to an absolute target, so the target is returned
  // as written; the opposite case has no answer.
  if (target_absolute && !base_absolute) return std::string(target);
  if (base_absolute && !target_absolute) return std::nullopt;

  auto from = components(base);
  auto to = components(target);
  // A leading `.` names the starting folder itself and adds no level on either side.
  std::size_t i = !from.empty() && from.front().kind == ComponentKind::CurrentDir ? 1 : 0;
  std::size_t j = !to.empty() && to.front().kind == ComponentKind::CurrentDir ? 1 : 0;

  std::vector<Component> out;
  while (true) {
    bool base_left = i < from.size(), target_left = j < to.size();
    if (!base_left && !target_left) break;
    if (!target_left) {
      out.push_back(parent_dir_component());
      ++i;
      continue;
    }
    if (!base_left) {
      out.insert(out.end(), to.begin() + static_cast<std::ptrdiff_t>(j), to.end());
      break;
    }
    if (out.empty() && same_component(from[i], to[j])) {
      ++i, ++j;
      continue;
    }
    // The folder the base climbed out of has no known name, so no way back can be written: from
    // `../x` to `y` the result is empty.
    if (from[i].kind == ComponentKind::ParentDir) return std::nullopt;
    // One `..` for each base level past the shared part, then the rest of the target: `a/b/c` to
    // `a/d` gives `../../d`.
    for (; i < from.size(); ++i) out.push_back(parent_dir_component());
    out.insert(out.end(), to.begin() + static_cast<std::ptrdiff_t>(j), to.end());
    break;
  }
  return join(out);
}

std::string PathSyntax::common_prefix(std::string_view a, std::string_view b) const {
  auto left = components(a);
  auto right = components(b);
  std::size_t n = 0;
  while (n < left.size() && n < right.size() && same_component(left[n], right[n])) ++n;
  // The left path supplies the text: under Windows rules `C:\a` and `c:\a\b` give `C:\a`.
  left.resize(n);
  return join(left);
}

NameParts split_extension(std::string_view file_name) {
  std::size_t dot = file_name.rfind('.');
  // A leading dot belongs to the name, so `.profile` has no extension; `a.tar.gz` gives `a.tar`
  // and `gz`.
  if (dot == std::string_view::npos || dot == 0) return {file_name, {}};
  return {file_name.substr(0, dot), file_name.substr(dot + 1)};
}

}  // namespace orbin::paths
