#pragma once
// Base64 with "=" padding in the standard and the URL-safe alphabet. Decoding is strict:
// canonical padding, zero unused bits, no whitespace.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace orbin::base64 {

enum class Alphabet { Standard, UrlSafe };

std::string encode(std::span<const std::uint8_t> data, Alphabet alphabet = Alphabet::Standard);

// The error is the decoder's cause: "Invalid symbol {byte}, offset {i}.", "Invalid input
// length: {n}", "Invalid last symbol {byte}, offset {i}." or "Invalid padding".
Result<Bytes> decode(std::string_view text, Alphabet alphabet = Alphabet::Standard);

}  // namespace orbin::base64
