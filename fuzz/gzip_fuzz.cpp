// The gzip reader over arbitrary bytes, and a round trip of the same bytes.
#include <cstdlib>

#include "codecs/gzip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)orbin::gzip::gunzip_bytes({data, size});
  auto packed = orbin::gzip::gzip_bytes({data, size});
  if (!packed) std::abort();
  auto back = orbin::gzip::gunzip_bytes(*packed);
  if (!back || back->size() != size || !std::equal(back->begin(), back->end(), data)) std::abort();
  return 0;
}
