/*
 * Converts bytes to padded base64 text and back. Both directions pick their table by alphabet:
 * encoding indexes a symbol string, decoding a reverse table built from that same string, so the
 * two cannot drift apart. Decoding first checks the whole text and only then builds output, so its
 * final loop needs no error path.
 */
#include "codecs/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace orbin::base64 {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Symbol values run from 0 to 63, so this marker cannot be mistaken for one.
constexpr std::uint8_t kNotInAlphabet = 0xFF;

std::string_view symbols(Alphabet alphabet) { return alphabet == Alphabet::Standard ? kStandard : kUrlSafe; }

// The cast to unsigned char keeps bytes above 127 from becoming negative indexes.
constexpr std::array<std::uint8_t, 256> reverse_table(std::string_view alphabet) {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

constexpr auto kStandardReverse = reverse_table(kStandard);
constexpr auto kUrlSafeReverse = reverse_table(kUrlSafe);

}  // namespace

std::string encode(std::span<const std::uint8_t> data, Alphabet alphabet) {
  const std::string_view sym = symbols(alphabet);
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The bytes 4D 61 6E join to 0x4D616E, which splits into 19, 22, 5 and 46, "TWFu".
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += sym[v >> 18];
    out += sym[(v >> 12) & 63];
    out += sym[(v >> 6) & 63];
    out += sym[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    std::uint32_t v = data[i] << 16;
    out += sym[v >> 18];
    out += sym[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += sym[v >> 18];
    out += sym[(v >> 12) & 63];
    out += sym[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<Bytes> decode(std::string_view text, Alphabet alphabet) {
  const auto& reverse = alphabet == Alphabet::Standard ? kStandardReverse : kUrlSafeReverse;
  const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };

  // Checked in this order: a foreign byte, a misplaced "=", a lone leftover symbol, the pad
  // count, then the unused bits of the last symbol.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (byte_at(i) != '=' && reverse[byte_at(i)] == kNotInAlphabet)
      return fail(fmt::format("Invalid symbol {}, offset {}.", byte_at(i), i));
  }
  const auto bad_padding = [] { return fail("Invalid padding"); };
  // Without "=", find answers npos and the minimum turns that into the full length.
  const std::size_t symbol_count = std::min(text.find('='), text.size());
  for (std::size_t i = symbol_count; i < text.size(); ++i) {
    if (byte_at(i) != '=') return bad_padding();
  }
  const std::size_t leftover = symbol_count % 4;
  // One symbol holds 6 bits, too few for a byte.
  if (leftover == 1) return fail(fmt::format("Invalid input length: {}", symbol_count));
  const std::size_t pads = text.size() - symbol_count;
  // The outer remainder makes a leftover of 0 ask for no padding instead of four.
  if (pads != (4 - leftover) % 4) return bad_padding();
  if (leftover != 0) {
    const std::size_t last = symbol_count - 1;
    // Two symbols carry 12 bits for one byte, leaving 4 unused; three carry 18 for two bytes,
    // leaving 2. "TR==" is refused because R is 17, and 17 & 0x0F is 1.
    const std::uint8_t unused_mask = leftover == 2 ? 0x0F : 0x03;
    if (reverse[byte_at(last)] & unused_mask)
      return fail(fmt::format("Invalid last symbol {}, offset {}.", byte_at(last), last));
  }

  Bytes out;
  out.reserve(symbol_count / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbol_count; ++i) {
    // Old bits fall off the top of the accumulator; only the lowest `bits` are still to be
    // written.
    acc = (acc << 6) | reverse[byte_at(i)];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

}  // namespace orbin::base64
