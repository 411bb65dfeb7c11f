#pragma once
// Loggers the front end registers, keyed by "log-{name}-{counter}".
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orbin::sessions {

// Each logger is a file path and a level; the file is open only while one line is appended,
// so every line has reached the system when the call answers.
class LoggerStore {
 public:
  LoggerStore() = default;

  std::string create(std::string_view name, const std::string& filepath, std::uint32_t level);
  Result<void> write(const std::string& id, std::uint32_t level, std::string_view message);
  Result<void> set_level(const std::string& id, std::uint32_t level);
  Result<void> flush(const std::string& id);
  void drop(const std::string& id);

 private:
  struct Logger {
    std::string filepath;
    std::uint32_t level = 0;
  };

  std::mutex table_mutex_;
  std::map<std::string, Logger, std::less<>> loggers_;
  // Taken before the table lock, never after it.
  std::mutex counter_mutex_;
  std::uint32_t counter_ = 0;
};

}  // namespace orbin::sessions
