#include "codecs/digest.hpp"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

#include "core/shared_library.hpp"
#include "text/hex.hpp"

namespace orbin {

namespace {

// The cryptography library's digests. The library is opened on the first digest rather than
// with the program: few commands hash, and the library's thousands of relocations would count
// in every start-up.
struct CryptoFunctions {
  decltype(&EVP_MD_CTX_new) ctx_new = nullptr;
  decltype(&EVP_MD_CTX_free) ctx_free = nullptr;
  decltype(&EVP_DigestInit_ex) init = nullptr;
  decltype(&EVP_DigestUpdate) update = nullptr;
  decltype(&EVP_DigestFinal_ex) final = nullptr;
  decltype(&EVP_sha256) sha256 = nullptr;
  decltype(&EVP_md5) md5 = nullptr;
  decltype(&EVP_blake2b512) blake2b512 = nullptr;
};

// Opened once; a library that cannot be opened fails every digest.
const CryptoFunctions& crypto() {
  static const Result<CryptoFunctions> loaded =
      SharedLibrary::load<CryptoFunctions>("libcrypto.so.3", [](auto& bind, CryptoFunctions& f) {
        bind(f.ctx_new, "EVP_MD_CTX_new");
        bind(f.ctx_free, "EVP_MD_CTX_free");
        bind(f.init, "EVP_DigestInit_ex");
        bind(f.update, "EVP_DigestUpdate");
        bind(f.final, "EVP_DigestFinal_ex");
        bind(f.sha256, "EVP_sha256");
        bind(f.md5, "EVP_md5");
        bind(f.blake2b512, "EVP_blake2b512");
      });
  if (!loaded) throw std::runtime_error("digest library unavailable: " + loaded.error());
  return *loaded;
}

}  // namespace

struct Digest::Context {
  EVP_MD_CTX* ctx = nullptr;
  // Made only once the library is there.
  ~Context() { crypto().ctx_free(ctx); }
};

Digest::Digest(Kind kind) {
  const CryptoFunctions& c = crypto();
  ctx_ = std::make_unique<Context>();
  ctx_->ctx = c.ctx_new();
  if (!ctx_->ctx) throw std::bad_alloc();
  const EVP_MD* md = kind == Kind::Sha256 ? c.sha256() : kind == Kind::Md5 ? c.md5() : c.blake2b512();
  if (c.init(ctx_->ctx, md, nullptr) != 1) throw std::runtime_error("digest initialisation failed");
}

Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;
Digest::~Digest() = default;

void Digest::update(std::span<const std::uint8_t> data) {
  if (!data.empty()) crypto().update(ctx_->ctx, data.data(), data.size());
}

Bytes Digest::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  crypto().final(ctx_->ctx, out, &len);
  return Bytes(out, out + len);
}

std::string Digest::finish_hex() { return to_hex(finish()); }

std::string Digest::hex(Kind kind, std::span<const std::uint8_t> data) {
  Digest d(kind);
  d.update(data);
  return d.finish_hex();
}

}  // namespace orbin
