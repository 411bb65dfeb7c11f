/*
 * Fills buffers from getrandom and formats 16 such bytes as a UUID; failures other than EINTR and
 * EAGAIN are thrown.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "text/hex.hpp"

namespace orbin::platform {

void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw std::system_error(errno, std::system_category(), "getrandom");
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b;
  fill_random(b);
  // The high nibble becomes the version: 0xAB turns into 0x4B.
  b[6] = (b[6] & 0x0F) | 0x40;
  // The top two bits become binary 10: 0xFF turns into 0xBF.
  b[8] = (b[8] & 0x3F) | 0x80;
  const std::string hex = to_hex(b);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

}  // namespace orbin::platform
