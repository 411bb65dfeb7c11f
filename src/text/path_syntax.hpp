#pragma once
// Lexical path algebra (no disk access), parameterised by the path syntax it works under:
// POSIX on this platform, and the Windows form with drive, UNC, verbatim and device prefixes,
// either separator and backslash output.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbin::paths {

enum class PrefixKind {
  Disk,          // C:
  Unc,           // \\server\share
  Verbatim,      // \\?\name
  VerbatimUnc,   // \\?\UNC\server\share
  VerbatimDisk,  // \\?\C:
  Device,        // \\.\name
};

struct Prefix {
  PrefixKind kind;
  std::size_t length;  // bytes of the path the prefix spans
  // Every prefix but a bare drive stands for a rooted location.
  bool has_implicit_root() const { return kind != PrefixKind::Disk; }
};

enum class ComponentKind { Prefix, Root, CurrentDir, ParentDir, Name };

struct Component {
  ComponentKind kind;
  std::string_view text;         // as written; a root is its separator (empty when implied by the prefix)
  std::size_t end;               // offset just past the component in the path it came from
  std::optional<Prefix> prefix;  // for ComponentKind::Prefix
};

class PathSyntax {
 public:
  using PrefixParser = std::optional<Prefix> (*)(std::string_view path);

  constexpr PathSyntax(std::string_view separators, char preferred_separator, bool root_alone_is_absolute,
                       PrefixParser parse_prefix)
      : separators_(separators),
        preferred_(preferred_separator),
        root_alone_is_absolute_(root_alone_is_absolute),
        parse_prefix_(parse_prefix) {}

  bool is_separator(char c) const { return separators_.find(c) != std::string_view::npos; }
  char preferred_separator() const { return preferred_; }
  std::optional<Prefix> prefix(std::string_view path) const;

  // The path split into components: repeated and trailing separators produce none, a `.`
  // is kept only at the very start of an unrooted path, `..` and names stand as written.
  std::vector<Component> components(std::string_view path) const;
  bool is_absolute(std::string_view path) const;

  // The text before the last component with the separators and `.` components that end it
  // removed; a root stays. Empty for a single component, a root or prefix alone, or "".
  std::string_view parent(std::string_view path) const;
  // The last component when it is a name; empty otherwise.
  std::string_view file_name(std::string_view path) const;

  // Appends `segment` by the joining rule: an absolute or prefixed segment replaces the path,
  // one starting with a separator keeps only the path's prefix, anything else goes after a
  // separator unless the path is empty, ends with one or is a bare drive.
  void push(std::string& path, std::string_view segment) const;
  // Components joined by the same rule, a root written as the preferred separator.
  std::string join(const std::vector<Component>& parts) const;

  // Lexical normalisation: `.` dropped, `..` removes the name before it; a `..` never climbs
  // over a root or prefix, and one that has no name to remove is kept.
  std::string normalize(std::string_view path) const;
  // `target` expressed relative to `base`; nothing when it cannot be (an absolute base with a
  // relative target, or a `..` in base where the walk needs to climb over it).
  std::optional<std::string> relative(std::string_view base, std::string_view target) const;
  // The whole leading components `a` and `b` share, in `a`'s spelling.
  std::string common_prefix(std::string_view a, std::string_view b) const;

  bool same_component(const Component& a, const Component& b) const;

 private:
  std::size_t prefix_length(std::string_view path) const;
  bool is_bare_drive(std::string_view path) const;
  void append_name(std::string& path, std::string_view name) const;

  std::string_view separators_;
  char preferred_;
  bool root_alone_is_absolute_;
  PrefixParser parse_prefix_;
};

// "/" is the root and the only separator; absolute means starting with "/".
const PathSyntax& posix_syntax();
// Drive, UNC, verbatim and device prefixes; '\\' and '/' separate; '\\' joins.
const PathSyntax& windows_syntax();
// The syntax of the platform the program runs on.
const PathSyntax& native_syntax();

// A file name split at its last dot; a dot that starts the name does not count, and a name
// ending in a dot has an empty extension.
struct NameParts {
  std::string_view stem;
  std::string_view extension;
};
NameParts split_extension(std::string_view file_name);

}  // namespace orbin::paths
