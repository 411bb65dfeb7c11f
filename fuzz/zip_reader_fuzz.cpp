// The ZIP reader over arbitrary bytes: the directory, every entry's header and its data,
// and the Deflate64 inflater on the raw input.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/zip/inflate64.hpp"
#include "codecs/zip/reader.hpp"

namespace {

// Limits for one input: a few bytes can inflate to a huge output, and a directory can list very
// many entries. Each stream stops at about 1 MiB.
constexpr std::size_t kMaxOutput = 1 << 20;
constexpr std::size_t kMaxEntries = 64;

// The fuzzer's input as the archive.
class InputSource : public orbin::ByteSource {
 public:
  InputSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint64_t size() const override { return size_; }
  // Reads short at the end: of 100 bytes, a read of 4,096 at offset 90 gives 10. Offsets at or
  // past the end give 0, tested first so that the subtraction cannot wrap.
  orbin::Result<std::size_t> read_at(std::span<std::uint8_t> out, std::uint64_t offset) const override {
    if (offset >= size_) return std::size_t{0};
    const std::size_t n = std::min<std::uint64_t>(out.size(), size_ - offset);
    std::memcpy(out.data(), data_ + offset, n);
    return n;
  }

 private:
  // Borrowed from the fuzzer, so the source must not outlive the call.
  const std::uint8_t* data_;
  std::size_t size_;
};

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
  // From 1 to 5,000 bytes depending on the input's size, so output is cut at varying places; never
  // empty.
  std::vector<std::uint8_t> buf(1 + size % 5000);
  for (std::size_t total = 0; total < kMaxOutput;) {
    auto n = inflater.read(buf, input);
    if (!n || *n == 0) return;
    total += *n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Both variants get the raw bytes, whether or not they form an archive.
  inflate(orbin::zip::Inflater::Variant::Deflate64, data, size);
  inflate(orbin::zip::Inflater::Variant::Deflate, data, size);

  auto reader = orbin::zip::Reader::open(std::make_shared<const InputSource>(data, size));
  if (!reader) return 0;
  const std::size_t count = std::min(reader->entries().size(), kMaxEntries);
  for (std::size_t i = 0; i < count; ++i) {
    (void)reader->find(reader->entries()[i].name);
    auto entry = reader->open_entry(i);
    if (entry) drain(*entry);
  }
  return 0;
}
