#pragma once
// Minisign keys and signatures, and the check of a file against them. A signature holds the
// key id of the key that made it, an Ed25519 signature over the file ("Ed", the legacy form)
// or over its BLAKE2b-512 hash ("ED", the prehashed form), a trusted comment, and a global
// Ed25519 signature over the file signature followed by that comment.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orbin::update {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignKey {
  KeyId key_id;
  std::array<std::uint8_t, 32> public_key;
};

struct MinisignSignature {
  bool prehashed = true;
  KeyId key_id;
  std::array<std::uint8_t, 64> signature;
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature;
};

// The key from the base64 text of a public-key file (an untrusted comment line and the key
// line), the form the configuration holds.
Result<MinisignKey> parse_public_key(std::string_view base64_file);

// The signature from a signature file's text, or from the base64 text of that file.
Result<MinisignSignature> parse_signature(std::string_view text);

// The key id as the key file's comment shows it: the bytes as one little-endian number, in
// upper-case hex without leading zeros.
std::string key_id_text(const KeyId& id);

// Checks the key id and the global signature, so that the trusted comment can be relied on
// before the file is at hand.
Result<void> verify_trusted_comment(const MinisignSignature& signature, const MinisignKey& key);

// Checks the whole file behind `fd` (read from its start, whatever its offset): the key id,
// the file signature, then the global signature, so a changed trusted comment is refused as
// well. A legacy signature needs the file in memory; files above `max_bytes` are refused.
Result<void> verify_file(int fd, const MinisignSignature& signature, const MinisignKey& key, std::uint64_t max_bytes);

}  // namespace orbin::update
