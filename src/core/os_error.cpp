/*
 * Reduces each form of error to the int overload, except an error_code of another category, whose
 * value need not be an errno and whose message is used alone.
 */
#include "core/os_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace orbin {

std::string os_error_text(int code) {
  std::string message = std::strerror(code);
  while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) message.pop_back();
  return fmt::format("{} (os error {})", message, code);
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

// Call it straight after the failure, before another library call can change errno.
std::string last_os_error() { return os_error_text(errno); }

}  // namespace orbin
