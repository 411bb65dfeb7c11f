#pragma once
// SHA-256 and MD5 through OpenSSL's EVP interface, fed in pieces.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace orbin {

class Digest {
 public:
  enum class Kind { Sha256, Md5 };

  explicit Digest(Kind kind);
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  ~Digest();

  void update(std::span<const std::uint8_t> data);
  // The digest as lower-case hex, two digits per byte. The object is spent afterwards.
  std::string finish_hex();

  static std::string hex(Kind kind, std::span<const std::uint8_t> data);

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

}  // namespace orbin
