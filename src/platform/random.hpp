#pragma once
// Bytes and version-4 UUIDs from the kernel's random source (getrandom).
#include <cstdint>
#include <span>
#include <string>

namespace orbin::platform {

// Fills `out` completely; retries interrupted and partial reads.
void fill_random(std::span<std::uint8_t> out);

// A random version-4 UUID in the lower-case 8-4-4-4-12 form.
std::string uuid_v4();

}  // namespace orbin::platform
