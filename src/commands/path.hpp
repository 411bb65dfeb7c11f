#pragma once
// The path commands: lexical path work (parse, join, relative, common parent, extension
// category) and the binary-content guess.
#include <string>

#include "core/json.hpp"
#include "core/registry.hpp"
#include "text/path_syntax.hpp"

namespace orbin {

// A path split into its parts, and its normalised form.
struct PathInfo {
  std::string dir;
  std::string base;
  std::string ext;
  std::string name;
  bool is_absolute = false;
  std::string normalized;
};
ORBIN_JSON_OBJECT(PathInfo, dir, base, ext, name, is_absolute, normalized)

// The commands' bodies under a given path syntax, so the same rules can be checked under
// either syntax; the commands use the native one.
PathInfo parse_path(const paths::PathSyntax& syntax, std::string_view path);
std::string join_paths(const paths::PathSyntax& syntax, std::string base, const std::vector<std::string>& segments);
Result<std::string> relative_path(const paths::PathSyntax& syntax, std::string_view base, std::string_view target);
Result<std::string> common_parent(const paths::PathSyntax& syntax, const std::vector<std::string>& paths);
std::string ext_category(const paths::PathSyntax& syntax, std::string_view path);

void register_path_commands(CommandRegistry& registry);

}  // namespace orbin
