// The ZIP reader over arbitrary bytes: the directory, every entry's header and its data,
// and the Deflate64 inflater on the raw input.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/zip/inflate64.hpp"
#include "core/zip/reader.hpp"

namespace {

constexpr std::size_t kMaxOutput = 1 << 20;
constexpr std::size_t kMaxEntries = 64;

void drain(orbin::zip::EntryReader& entry) {
  std::vector<std::uint8_t> buf(4096);
  for (std::size_t total = 0; total < kMaxOutput;) {
    auto n = entry.read(buf);
    if (!n || *n == 0) return;
    total += *n;
  }
}

void inflate(orbin::zip::Inflater::Variant variant, const std::uint8_t* data, std::size_t size) {
  orbin::zip::Inflater inflater(variant);
  orbin::zip::MemoryInput input({data, size});
  std::vector<std::uint8_t> buf(1 + size % 5000);
  for (std::size_t total = 0; total < kMaxOutput;) {
    auto n = inflater.read(buf, input);
    if (!n || *n == 0) return;
    total += *n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  inflate(orbin::zip::Inflater::Variant::Deflate64, data, size);
  inflate(orbin::zip::Inflater::Variant::Deflate, data, size);

  int fd = ::memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0) return 0;
  orbin::platform::UniqueFd owned(fd);
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) return 0;
  auto reader = orbin::zip::Reader::open(std::move(owned));
  if (!reader) return 0;
  const std::size_t count = std::min(reader->entries().size(), kMaxEntries);
  for (std::size_t i = 0; i < count; ++i) {
    (void)reader->find(reader->entries()[i].name);
    auto entry = reader->open_entry(i);
    if (entry) drain(*entry);
  }
  return 0;
}
