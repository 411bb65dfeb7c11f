#pragma once
// The index's word map: every word seen with its postings (where it occurs), the indexed files
// with their words, kept in maps split into shards so that parallel workers rarely meet.
#include <oneapi/tbb/spin_mutex.h>

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orbin {

using WordId = std::uint32_t;
using FileId = std::uint32_t;

struct Posting {
  std::uint32_t line;    // from 1
  std::uint32_t column;  // byte offset in the line + 1
  FileId file;
};

struct WordRecord {
  explicit WordRecord(std::string_view t) : text(t) {}
  std::string text;
  mutable tbb::spin_mutex lock;
  std::vector<Posting> postings;  // in the order they were added; empty: not in the word map
};

struct IndexedFile {
  std::string path;
  std::vector<WordId> words;  // distinct
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A hash map split into shards, each behind its own mutex, so that workers touching different
// keys rarely meet.
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class ShardedMap {
 public:
  using Map = std::unordered_map<K, V, Hash, Eq>;

  template <class Key, class F>
  auto with(const Key& key, F&& f) {
    Shard& s = shards_[Hash{}(key) % kShards];
    std::lock_guard lock(s.mutex);
    return f(s.map);
  }
  template <class Key, class F>
  auto with(const Key& key, F&& f) const {
    const Shard& s = shards_[Hash{}(key) % kShards];
    std::lock_guard lock(s.mutex);
    return f(s.map);
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
      std::lock_guard lock(s.mutex);
      n += s.map.size();
    }
    return n;
  }
  void clear() {
    for (auto& s : shards_) {
      std::lock_guard lock(s.mutex);
      Map().swap(s.map);
    }
  }

 private:
  static constexpr std::size_t kShards = 64;
  struct Shard {
    mutable std::mutex mutex;
    Map map;
  };
  std::array<Shard, kShards> shards_;
};

}  // namespace orbin
