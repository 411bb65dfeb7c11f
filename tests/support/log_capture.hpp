#pragma once
// Test support: the log lines written while one of these lives. The sink is process-global,
// so only one capture may live at a time.
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace orbin::testing {

class LogCapture {
 public:
  struct Line {
    log::Level level;
    std::string target;
    std::string text;
  };

  LogCapture() {
    log::set_sink([this](log::Level level, std::string_view target, std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.push_back({level, std::string(target), std::string(text)});
    });
  }
  ~LogCapture() { log::set_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Whether a line of `level` reads exactly `text`.
  bool has(log::Level level, std::string_view text) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const Line& l) { return l.level == level && l.text == text; });
  }
  // Whether a line of `level` starts with `prefix`.
  bool has_prefix(log::Level level, std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const Line& l) { return l.level == level && l.text.starts_with(prefix); });
  }
  // The texts alone, in the order written.
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) out.push_back(line.text);
    return out;
  }
  // Whether some line holds `part`, at any level.
  bool contains(std::string_view part) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const Line& l) { return l.text.find(part) != std::string::npos; });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace orbin::testing
