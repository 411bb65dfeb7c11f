#pragma once
// The long answers of one window's document, waiting for the page to fetch their parts (see
// bridge.cpp and scheme.cpp). An answer goes once each of its parts has been served, in whatever
// order the page asked for them, or once nobody has fetched a part of it for a while: a page
// that stopped fetching (a script that failed, a call it no longer waits for) would otherwise
// keep the text until its next navigation. No GTK here, so the rules are testable on their own.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbin::shell {

// Each part is this many bytes of the answer's JSON text (the last one the rest).
inline constexpr std::size_t kLongAnswerPartBytes = std::size_t{4} << 20;
// An answer none of whose parts has been fetched for this long is dropped.
inline constexpr std::chrono::seconds kLongAnswerIdle{60};

class LongAnswers {
 public:
  using Clock = std::chrono::steady_clock;

  struct Part {
    std::shared_ptr<const std::string> text;  // kept while the part is sent
    std::size_t begin = 0, length = 0;
    const char* data() const { return text->data() + begin; }
    std::size_t size() const { return length; }
  };

  static std::size_t parts_of(std::size_t bytes) { return (bytes + kLongAnswerPartBytes - 1) / kLongAnswerPartBytes; }

  void keep(std::string key, std::shared_ptr<const std::string> text, Clock::time_point now) {
    std::size_t parts = parts_of(text->size());
    entries_.insert_or_assign(std::move(key), Entry{std::move(text), std::vector<bool>(parts, false), parts, now});
  }

  // Part `part` of the answer under `key`; nothing for an unknown key or part.
  std::optional<Part> serve(std::string_view key, std::size_t part, Clock::time_point now) {
    auto found = entries_.find(key);
    if (found == entries_.end() || part >= found->second.served.size()) return std::nullopt;
    Entry& entry = found->second;
    std::size_t begin = part * kLongAnswerPartBytes;
    Part out{entry.text, begin, std::min(kLongAnswerPartBytes, entry.text->size() - begin)};
    entry.last_fetch = now;
    if (!entry.served[part]) {
      entry.served[part] = true;
      if (--entry.left == 0) entries_.erase(found);
    }
    return out;
  }

  // Drops the answers idle for kLongAnswerIdle; answers whether any are left.
  bool drop_idle(Clock::time_point now) {
    std::erase_if(entries_, [&](const auto& kept) { return now - kept.second.last_fetch >= kLongAnswerIdle; });
    return !entries_.empty();
  }

  void clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::shared_ptr<const std::string> text;
    std::vector<bool> served;  // by part
    std::size_t left = 0;      // parts not served yet
    Clock::time_point last_fetch;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace orbin::shell
