/*
 * Parses minisign public keys and signatures and checks an open file against them with OpenSSL's
 * Ed25519. Parsing splits the decoded text into lines, decodes the base64 lines and cuts them into
 * fixed fields once their lengths are known. The prehashed flag set there later decides whether
 * the file's hash or its bytes are verified. Both public checks compare key ids first and end with
 * the global signature, which ties the trusted comment to the file signature.
 */
#include "update/minisign.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "codecs/base64.hpp"
#include "codecs/digest.hpp"
#include "core/os_error.hpp"
#include "platform/file_io.hpp"

namespace orbin::update {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines are views into `text`, which must outlive them. A final line end adds no empty line,
// so "a\nb\n" gives two lines, and "\r\n" ends are accepted too.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the last line
    // would repeat forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// N comes from the destination alone, so `from` must hold at least N bytes; callers check the
// decoded length first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::span<const std::uint8_t> from) {
  std::copy_n(from.begin(), N, out.begin());
}

// False covers both a mismatch and a failed setup in OpenSSL. No digest is named because Ed25519
// does its own hashing, and the message must be given in one call.
bool ed25519_verifies(const std::array<std::uint8_t, 32>& public_key, std::span<const std::uint8_t> signature,
                      std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL can also answer 0 or a negative number for an error, so only 1 counts as verified.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// What the file signature covers: the BLAKE2b-512 hash of the file, or the file itself.
Result<Bytes> signed_message(int fd, bool prehashed, std::uint64_t max_bytes) {
  auto status = platform::status_of(fd);
  if (!status) return fail(os_error_text(status.error()));
  const std::uint64_t size = status->size;
  // Refuses a large file before reading any of it. The loop below checks again, because the file
  // may grow after its size was taken.
  if (size > max_bytes) return fail(fmt::format("the file is too large to check: {} bytes", size));
  Digest hash(Digest::Kind::Blake2b512);
  Bytes whole;
  std::vector<std::uint8_t> buffer(1 << 16);
  // The offset is both the next read position and the count of bytes taken so far. Since it is
  // checked after each piece, a legacy file held in memory can pass the limit by at most one 64
  // KiB buffer before it is refused.
  for (std::uint64_t offset = 0;;) {
    auto n = platform::pread_full(fd, buffer, offset);
    if (!n) return fail(os_error_text(n.error()));
    if (*n == 0) break;
    std::span<const std::uint8_t> piece(buffer.data(), *n);
    if (prehashed)
      hash.update(piece);
    else
      whole.insert(whole.end(), piece.begin(), piece.end());
    offset += *n;
    if (offset > max_bytes) return fail(fmt::format("the file is too large to check: over {} bytes", max_bytes));
  }
  return prehashed ? hash.finish() : whole;
}

// A matching id only says which key to try; the Ed25519 checks decide. Comparing it first lets the
// error name both keys instead of reporting a plain mismatch.
Result<void> check_key_id(const MinisignSignature& signature, const MinisignKey& key) {
  if (signature.key_id == key.key_id) return {};
  return fail(fmt::format("signed with the key {}, not with the configured key {}", key_id_text(signature.key_id),
                          key_id_text(key.key_id)));
}

// The global signature covers the file signature followed by the trusted comment.
Result<void> check_global_signature(const MinisignSignature& signature, const MinisignKey& key) {
  // The order and the exact bytes matter: 64 signature bytes, then the comment without its
  // "trusted comment: " prefix or line end. A comment of 20 bytes gives a message of 84.
  Bytes global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verifies(key.public_key, signature.global_signature, global))
    return fail("the trusted comment does not match its signature");
  return {};
}

Error invalid_key(std::string_view cause) { return fail(fmt::format("invalid public key: {}", cause)); }
Error invalid_signature(std::string_view cause) { return fail(fmt::format("invalid signature: {}", cause)); }

}  // namespace

// Base64 is decoded twice: once for the whole file, then for the key line inside it.
Result<MinisignKey> parse_public_key(std::string_view base64_file) {
  auto file = base64::decode(base64_file);
  if (!file) return invalid_key(file.error());
  std::string text = as_text(*file);
  auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return invalid_key("not a comment line and a key line");
  auto key = base64::decode(lines[1]);
  if (!key) return invalid_key(key.error());
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key. Checking the size
  // first keeps the indexing and both subspans below in range.
  if (key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd') return invalid_key("not an Ed25519 key of 42 bytes");
  MinisignKey out;
  copy_into(out.key_id, std::span(*key).subspan(2, 8));
  copy_into(out.public_key, std::span(*key).subspan(10, 32));
  return out;
}

Result<MinisignSignature> parse_signature(std::string_view text) {
  std::string file(text);
  // The prefix holds a colon, which base64 text cannot, so the two accepted forms are never
  // confused.
  if (!text.starts_with(kUntrusted)) {
    auto decoded = base64::decode(text);
    if (!decoded) return invalid_signature(decoded.error());
    file = as_text(*decoded);
  }
  // Must follow the decoding above, because the lines point into `file`.
  auto lines = lines_of(file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return invalid_signature("not the four lines of a signature file");
  auto signature = base64::decode(lines[1]);
  if (!signature) return invalid_signature(signature.error());
  auto global = base64::decode(lines[3]);
  if (!global) return invalid_signature(global.error());
  // The first blob is 2 algorithm bytes, 8 of key id and 64 of signature, 74 in all; the
  // fixed-size copies below rely on both lengths.
  if (signature->size() != 74 || global->size() != 64) return invalid_signature("wrong length");
  std::string_view algorithm(reinterpret_cast<const char*>(signature->data()), 2);
  if (algorithm != "ED" && algorithm != "Ed") return invalid_signature("unknown algorithm");
  MinisignSignature out;
  out.prehashed = algorithm == "ED";
  copy_into(out.key_id, std::span(*signature).subspan(2, 8));
  copy_into(out.signature, std::span(*signature).subspan(10, 64));
  // Copied because the line is a view into a local string. Its "\r", if it had one, is already
  // gone and so is not part of the verified bytes.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_into(out.global_signature, std::span(*global));
  return out;
}

std::string key_id_text(const KeyId& id) {
  // The tool prints the id as one number, so it has no leading zeros.
  std::uint64_t value = 0;
  // Starts from the last byte, the most significant: an id of 01 02 followed by six zero bytes
  // becomes 0x201 and prints as "201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) value = (value << 8) | *it;
  return fmt::format("{:X}", value);
}

// Success says nothing about the file's content, which still needs verify_file.
Result<void> verify_trusted_comment(const MinisignSignature& signature, const MinisignKey& key) {
  if (auto known = check_key_id(signature, key); !known) return known;
  return check_global_signature(signature, key);
}

// The id is compared before the file is read, so a wrong key costs no reading. The global check is
// repeated here, so the result does not depend on an earlier verify_trusted_comment.
Result<void> verify_file(int fd, const MinisignSignature& signature, const MinisignKey& key, std::uint64_t max_bytes) {
  if (auto known = check_key_id(signature, key); !known) return known;
  auto message = signed_message(fd, signature.prehashed, max_bytes);
  if (!message) return fail(message.error());
  if (!ed25519_verifies(key.public_key, signature.signature, *message))
    return fail("the signature does not match the file");
  return check_global_signature(signature, key);
}

}  // namespace orbin::update
