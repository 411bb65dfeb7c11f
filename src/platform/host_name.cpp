/*
 * Sizes a buffer from the system's limit, fills it and decodes it as text.
 */
#include "platform/host_name.hpp"

#include <unistd.h>

#include <vector>

#include "text/utf8.hpp"

namespace orbin::platform {

std::string host_name() {
  long limit = sysconf(_SC_HOST_NAME_MAX);
  // The extra zero byte is kept from gethostname, so even a truncated name stays terminated.
  std::vector<char> buffer(static_cast<std::size_t>(limit > 0 ? limit : 255) + 1, '\0');
  if (gethostname(buffer.data(), buffer.size() - 1) != 0) return "unknown";
  return utf8::decode_lossy(buffer.data());
}

}  // namespace orbin::platform
