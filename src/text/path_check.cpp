#include "text/path_check.hpp"

namespace orbin {

Result<void> validate_path(std::string_view path) {
  if (path.empty()) return fail("path must not be empty");
  if (auto no_nul = check_no_nul(path); !no_nul) return no_nul;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return fail("path must not contain parent directory references (..)");
    start = end + 1;
  }
  return {};
}

Result<void> check_no_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail("path must not contain NUL bytes");
  return {};
}

}  // namespace orbin
