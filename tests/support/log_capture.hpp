#pragma once
// Test support: records the lines written to the logging facade while it lives. The sink is
// process-wide, so one capture at a time; it is removed again when the capture ends.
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
  // The texts alone, in the order written.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) out.push_back(line.text);
    return out;
  }
  // Whether some line holds `part`.
  bool contains(std::string_view part) const {
    for (const auto& line : lines())
      if (line.text.find(part) != std::string::npos) return true;
    return false;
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
