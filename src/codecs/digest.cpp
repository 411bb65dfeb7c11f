#include "codecs/digest.hpp"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

#include "text/hex.hpp"

namespace orbin {

struct Digest::Context {
  EVP_MD_CTX* ctx = nullptr;
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(Kind kind) : ctx_(std::make_unique<Context>()) {
  ctx_->ctx = EVP_MD_CTX_new();
  if (!ctx_->ctx) throw std::bad_alloc();
  const EVP_MD* md = kind == Kind::Sha256 ? EVP_sha256() : kind == Kind::Md5 ? EVP_md5() : EVP_blake2b512();
  if (EVP_DigestInit_ex(ctx_->ctx, md, nullptr) != 1) throw std::runtime_error("digest initialisation failed");
}

Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;
Digest::~Digest() = default;

void Digest::update(std::span<const std::uint8_t> data) {
  if (!data.empty()) EVP_DigestUpdate(ctx_->ctx, data.data(), data.size());
}

Bytes Digest::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->ctx, out, &len);
  return Bytes(out, out + len);
}

std::string Digest::finish_hex() { return to_hex(finish()); }

std::string Digest::hex(Kind kind, std::span<const std::uint8_t> data) {
  Digest d(kind);
  d.update(data);
  return d.finish_hex();
}

}  // namespace orbin
