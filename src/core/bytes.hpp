#pragma once
#include <cstdint>
#include <vector>

namespace orbin {
// Byte data crosses the command interface as a JSON array of numbers 0-255.
using Bytes = std::vector<std::uint8_t>;
}  // namespace orbin
