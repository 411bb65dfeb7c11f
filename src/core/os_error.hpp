#pragma once
#include <string>
#include <system_error>

namespace orbin {

// The cause of a failed operating-system call: the system's message, trailing whitespace
// removed, then " (os error N)".
std::string os_error_text(int code);
std::string os_error_text(const std::error_code& ec);
// The cause for the current errno.
std::string last_os_error();

}  // namespace orbin
