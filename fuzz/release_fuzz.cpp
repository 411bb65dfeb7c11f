// The readers of what an update server sends, over arbitrary text: the release manifest, the
// minisign signature (its file text and its base64 form) and a public key never fail unsafely,
// and a manifest that reads has an https artifact address and a version that prints back.
#include <cstdlib>
#include <string_view>

#include "update/manifest.hpp"
#include "update/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto release = orbin::update::read_manifest(text)) {
    if (release->url.scheme() != "https") std::abort();
    auto again = orbin::parse_semver(orbin::to_string(release->version));
    if (!again || orbin::compare_semver(*again, release->version) != 0) std::abort();
  }
  (void)orbin::update::parse_signature(text);
  (void)orbin::update::parse_public_key(text);
  return 0;
}
