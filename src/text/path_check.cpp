/*
 * Tests paths and names on their text alone, without touching the disk; the validation and the
 * inside test share one loop that cuts components.
 */
#include "text/path_check.hpp"

namespace orbin {

Result<void> validate_path(std::string_view path) {
  if (path.empty()) return fail("path must not be empty");
  if (auto no_nul = check_no_nul(path); !no_nul) return no_nul;
  if (has_parent_step(path)) return fail("path must not contain parent directory references (..)");
  return {};
}

Result<void> check_no_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail("path must not contain NUL bytes");
  return {};
}

bool has_parent_step(std::string_view path) {
  std::size_t start = 0;
  // The last piece ends at the path's size, which moves `start` past it and stops the loop: in
  // "a/b" it goes 0, 2, 4.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool stays_inside(std::string_view name, Dots dots) {
  if (name.starts_with('/') || name.starts_with('\\')) return false;
  if (dots == Dots::Anywhere) return name.find("..") == std::string_view::npos;
  return !has_parent_step(name);
}

}  // namespace orbin
