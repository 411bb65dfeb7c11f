#pragma once
// The front-end files compiled into the executable: one Brotli stream per distinct file in one
// blob, keyed by "/" + the file's path relative to the front-end folder. The build's generator
// writes the table (sorted by key) and its script hashes; this is the read side.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "core/bytes.hpp"

namespace orbin::config {

struct AssetEntry {
  std::string_view key;  // "/index.html", "/assets/bridge.js"
  std::uint64_t offset;  // into the blob; identical files share one range
  std::uint64_t length;
};

class AssetTable {
 public:
  AssetTable() = default;
  // `entries` sorted by key, byte for byte.
  AssetTable(std::span<const AssetEntry> entries, std::span<const std::uint8_t> blob,
             std::span<const std::string_view> script_hashes)
      : entries_(entries), blob_(blob), script_hashes_(script_hashes) {}

  // Nothing to prepare: the table is a constant.
  void setup() const {}

  // Exact, case-sensitive whole-key lookup, decompressed anew into a fresh buffer. A miss or a
  // stream that does not decompress answers none.
  std::optional<Bytes> get(std::string_view key) const;

  // Every entry with its stored, still compressed bytes.
  void iterate(const std::function<void(std::string_view key, std::span<const std::uint8_t> compressed)>& visit) const;

  // The "'sha256-...'" source hashes of every script, the same for every HTML file (they carry
  // none of their own).
  std::span<const std::string_view> hashes(std::string_view /*html_key*/) const { return script_hashes_; }

  std::size_t size() const { return entries_.size(); }
  std::span<const AssetEntry> entries() const { return entries_; }

 private:
  const AssetEntry* find(std::string_view key) const;

  std::span<const AssetEntry> entries_;
  std::span<const std::uint8_t> blob_;
  std::span<const std::string_view> script_hashes_;
};

// Decodes a whole Brotli stream; none when it is corrupt or truncated.
std::optional<Bytes> brotli_decompress(std::span<const std::uint8_t> compressed);

// The table the build embedded in this executable (defined by the generated asset library).
const AssetTable& embedded_assets();

}  // namespace orbin::config
