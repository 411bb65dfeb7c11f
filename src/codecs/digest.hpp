#pragma once
// SHA-256, MD5 and BLAKE2b-512 through OpenSSL's EVP interface, fed in pieces.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/bytes.hpp"

namespace orbin {

class Digest {
 public:
  enum class Kind { Sha256, Md5, Blake2b512 };

  explicit Digest(Kind kind);
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  ~Digest();

  void update(std::span<const std::uint8_t> data);
  // The digest's bytes, or as lower-case hex, two digits per byte. The object is spent afterwards.
  Bytes finish();
  std::string finish_hex();

  static std::string hex(Kind kind, std::span<const std::uint8_t> data);

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

}  // namespace orbin
