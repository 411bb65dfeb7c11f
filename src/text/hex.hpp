#pragma once
// Bytes as lower-case hex, two digits per byte (digests, identifiers).
#include <cstdint>
#include <span>
#include <string>

namespace orbin {

inline std::string to_hex(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace orbin
