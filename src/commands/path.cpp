/*
 * Splits, joins and compares paths as text under a PathSyntax passed in by the caller, and guesses
 * from the start of a file whether it is binary. That guess is the one function here that opens a
 * file; the others keep no state and leave the rules on separators and roots to the syntax object.
 * register_path_commands ties them to the native syntax and wraps plain answers in a Result, so
 * that they fit the registry beside the functions that can fail.
 */
#include "commands/path.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/messages.hpp"
#include "core/os_error.hpp"
#include "platform/file_io.hpp"
#include "text/glob.hpp"
#include "text/unicode.hpp"

namespace orbin {

namespace {

// A file is taken as binary when a NUL byte occurs this early in it.
constexpr std::size_t kBinaryProbeLength = 8192;

// ext_category compares these keys with a lower-cased extension, so a new key must be lower case
// and have no leading dot. The scan stops at the first equal key.
constexpr std::pair<std::string_view, std::string_view> kExtensionCategories[] = {
    {"js", "javascript"},
    {"ts", "javascript"},
    {"jsx", "javascript"},
    {"tsx", "javascript"},
    {"mjs", "javascript"},
    {"cjs", "javascript"},
    {"py", "python"},
    {"pyw", "python"},
    {"pyi", "python"},
    {"rs", "rust"},
    {"go", "go"},
    {"java", "java"},
    {"cpp", "cpp"},
    {"cc", "cpp"},
    {"cxx", "cpp"},
    {"c", "cpp"},
    {"h", "cpp"},
    {"hpp", "cpp"},
    {"md", "markdown"},
    {"markdown", "markdown"},
    {"json", "json"},
    {"yaml", "yaml"},
    {"yml", "yaml"},
    {"toml", "toml"},
    {"xml", "xml"},
    {"html", "html"},
    {"htm", "html"},
    {"css", "css"},
    {"scss", "css"},
    {"sass", "css"},
    {"less", "css"},
    {"sh", "shell"},
    {"bash", "shell"},
    {"zsh", "shell"},
    {"fish", "shell"},
    {"ps1", "powershell"},
    {"bat", "batch"},
    {"cmd", "batch"},
    {"dockerfile", "docker"},
    {"sql", "sql"},
    {"vue", "vue"},
    {"svelte", "svelte"},
};

// Opening and reading can each fail, and both failures get the same message; only the read error
// still has to be turned into text.
Result<bool> is_binary_file(const std::string& path) {
  auto fd = platform::open_file(path, O_RDONLY);
  if (!fd) return fail(messages::failed_to_read_file(fd.error()));
  std::uint8_t head[kBinaryProbeLength];
  auto n = platform::read_full(fd->get(), head);
  if (!n) return fail(messages::failed_to_read_file(os_error_text(n.error())));
  // The search ends at the bytes really read, since the rest of the buffer is uninitialised. An
  // empty file reads 0 bytes and so counts as not binary; a first NUL at offset 8192 is not seen,
  // one at 8191 is.
  return std::find(head, head + *n, 0) != head + *n;
}

}  // namespace

// Stem and extension are split from the file name, not from the whole path, so a dot in a folder
// name cannot end up in them.
PathInfo parse_path(const paths::PathSyntax& syntax, std::string_view path) {
  PathInfo info;
  info.dir = syntax.parent(path);
  info.base = syntax.file_name(path);
  auto parts = paths::split_extension(info.base);
  info.name = parts.stem;
  info.ext = parts.extension;
  info.is_absolute = syntax.is_absolute(path);
  info.normalized = syntax.normalize(path);
  return info;
}

// `base` is a copy that grows in place: each segment is pushed onto the result of the one before,
// so their order matters. Without segments it comes back unchanged.
std::string join_paths(const paths::PathSyntax& syntax, std::string base, const std::vector<std::string>& segments) {
  for (const auto& segment : segments) syntax.push(base, segment);
  return base;
}

Result<std::string> relative_path(const paths::PathSyntax& syntax, std::string_view base, std::string_view target) {
  auto relative = syntax.relative(base, target);
  if (!relative) return fail("Failed to compute relative path");
  return std::move(*relative);
}

// Folds the list from the left, keeping the prefix shared so far. A single path is returned as
// given, not its parent; paths that share nothing give an empty string as a success, while an
// empty list is an error.
Result<std::string> common_parent(const paths::PathSyntax& syntax, const std::vector<std::string>& paths) {
  if (paths.empty()) return fail("No paths provided");
  std::string common = paths.front();
  for (std::size_t i = 1; i < paths.size(); ++i) {
    common = syntax.common_prefix(common, paths[i]);
    // Nothing can be shared with an empty prefix, so the remaining paths need no look.
    if (common.empty()) break;
  }
  return common;
}

std::string ext_category(const paths::PathSyntax& syntax, std::string_view path) {
  std::string extension = unicode::to_lower(paths::split_extension(syntax.file_name(path)).extension);
  for (const auto& [ext, category] : kExtensionCategories)
    if (ext == extension) return std::string(category);
  return "unknown";
}

void register_path_commands(CommandRegistry& r) {
  // The commands keep this reference, so the syntax object must live as long as they can be
  // called.
  const paths::PathSyntax& native = paths::native_syntax();
  r.command(
      "parse_path", [&native](const std::string& path) -> Result<PathInfo> { return parse_path(native, path); },
      arg<std::string>("path"));
  r.command(
      "join_paths",
      [&native](std::string base, const std::vector<std::string>& segments) -> Result<std::string> {
        return join_paths(native, std::move(base), segments);
      },
      arg<std::string>("base"), arg<std::vector<std::string>>("segments"));
  r.command(
      "relative_path",
      [&native](const std::string& base, const std::string& target) { return relative_path(native, base, target); },
      arg<std::string>("base"), arg<std::string>("target"));
  r.command(
      "glob_match",
      [](const std::string& pattern, const std::string& path) -> Result<bool> {
        return glob::glob_match(pattern, path);
      },
      arg<std::string>("pattern"), arg<std::string>("path"));
  r.command(
      "ext_category", [&native](const std::string& path) -> Result<std::string> { return ext_category(native, path); },
      arg<std::string>("path"));
  r.command("is_binary_file", is_binary_file, arg<std::string>("path"));
  r.command(
      "common_parent", [&native](const std::vector<std::string>& paths) { return common_parent(native, paths); },
      arg<std::vector<std::string>>("paths"));
}

}  // namespace orbin
