#pragma once
#include <string>

namespace orbin::platform {

// The machine's host name as the system reports it, with bytes that are not UTF-8 replaced;
// "unknown" when it cannot be read.
std::string host_name();

}  // namespace orbin::platform
