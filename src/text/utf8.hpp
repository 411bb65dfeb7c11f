#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orbin::utf8 {

// Where strict validation stopped. `error_len` is the length of the invalid sequence, or empty
// when the input ended inside a sequence that could still have been completed.
struct Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
  // "invalid utf-8 sequence of N bytes from index I" / "incomplete utf-8 byte sequence from index I"
  std::string describe() const;
};

std::optional<Error> validate(std::string_view bytes);
inline bool is_valid(std::string_view bytes) { return !validate(bytes).has_value(); }

// Replaces each maximal invalid subpart with one U+FFFD (the Unicode recommended practice).
std::string decode_lossy(std::string_view bytes);

// Length of the well-formed sequence starting at `pos`, or 0 when it is not well formed.
std::size_t sequence_length(std::string_view bytes, std::size_t pos);

// Decodes a byte stream read piece by piece. An incomplete sequence at the end of a piece is
// held back and completed by the next piece, so a character split by a read boundary arrives
// whole; everything else that is invalid becomes U+FFFD as in decode_lossy.
class StreamDecoder {
 public:
  std::string decode(std::string_view piece);
  // The bytes still held back, as U+FFFD; empty when none. Call at end of stream.
  std::string finish();
  std::size_t held_back() const { return held_.size(); }

 private:
  std::string held_;
};

// Decodes the character at `pos` and moves past it. An ill-formed sequence decodes as U+FFFD
// and moves past its maximal invalid subpart, as lossy decoding does.
char32_t next_code_point(std::string_view bytes, std::size_t& pos);

// Every character of `bytes`, each ill-formed sequence as one U+FFFD.
std::u32string decode_code_points(std::string_view bytes);

// The fixed cause text of a reader that met bytes that are not UTF-8.
inline constexpr std::string_view kStreamNotUtf8 = "stream did not contain valid UTF-8";

// Every reader that takes bytes as text only when they are UTF-8 checks them here: nothing,
// or the cause `kStreamNotUtf8`.
Result<void> require_valid(std::string_view bytes);

}  // namespace orbin::utf8
