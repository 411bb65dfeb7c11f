/*
 * Finds a key by binary search in the sorted entries, cuts its stream out of the shared blob and
 * decompresses it into a buffer the caller owns. The table only views its entries and blob, so
 * both must outlive it.
 */
#include "config/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace orbin::config {

std::optional<Bytes> brotli_decompress(std::span<const std::uint8_t> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  Bytes out;
  // The floor of 4096 keeps the size above zero for empty input, where doubling would have no
  // effect.
  out.resize(std::max<std::size_t>(compressed.size() * 4, 4096));
  std::size_t in_left = compressed.size();
  const std::uint8_t* in = compressed.data();
  std::size_t produced = 0;
  BrotliDecoderResult result;
  do {
    // The decoder keeps its place in `state`, so decoding goes on after the buffer grows. The
    // output pointer is recomputed each round because resizing can move the buffer.
    if (produced == out.size()) out.resize(out.size() * 2);
    std::size_t out_left = out.size() - produced;
    std::uint8_t* next_out = out.data() + produced;
    result = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next_out, nullptr);
    produced = out.size() - out_left;
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // Trailing bytes after the stream's end are as corrupt as a truncated stream.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || in_left != 0) return std::nullopt;
  out.resize(produced);
  return out;
}

const AssetEntry* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  // The search gives the first key not below the one sought, which may be a different key.
  if (it == entries_.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<Bytes> AssetTable::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (!e || e->offset + e->length > blob_.size()) return std::nullopt;
  return brotli_decompress(blob_.subspan(e->offset, e->length));
}

void AssetTable::iterate(
    const std::function<void(std::string_view key, std::span<const std::uint8_t> compressed)>& visit) const {
  for (const auto& e : entries_) visit(e.key, blob_.subspan(e.offset, e.length));
}

}  // namespace orbin::config
