#include "sessions/loggers.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <filesystem>

#include "platform/fd.hpp"
#include "platform/file_io.hpp"
#include "platform/folder.hpp"
#include "platform/process.hpp"

namespace orbin::sessions {
namespace {

constexpr std::string_view kLoggerNotFound = "logger not found";

}  // namespace

std::string LoggerStore::create(std::string_view name, const std::string& filepath, std::uint32_t level) {
  // A folder that cannot be made shows up as the open error of the first write.
  auto parent = std::filesystem::path(filepath).parent_path();
  if (!parent.empty()) (void)platform::make_folders(parent.native());

  std::lock_guard counter_lock(counter_mutex_);
  std::string id = fmt::format("log-{}-{}", name, ++counter_);
  std::lock_guard table_lock(table_mutex_);
  loggers_.insert_or_assign(id, Logger{filepath, level});
  return id;
}

Result<void> LoggerStore::write(const std::string& id, std::uint32_t level, std::string_view message) {
  std::lock_guard lock(table_mutex_);
  auto it = loggers_.find(id);
  if (it == loggers_.end()) return fail(std::string(kLoggerNotFound));
  if (level < it->second.level) return {};
  // A C path would silently end at the NUL and name another file.
  auto file = it->second.filepath.find('\0') == std::string::npos
                  ? platform::open_file(it->second.filepath, O_WRONLY | O_APPEND | O_CREAT, 0666)
                  : fail(std::string(platform::kNulByteFound));
  if (!file) return fail(fmt::format("open log: {}", file.error()));
  // One write per line: with O_APPEND, lines of loggers sharing a file never mix.
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message).push_back('\n');
  if (auto written = platform::write_all(file->get(), line); !written)
    return fail(fmt::format("write log: {}", written.error()));
  return {};
}

Result<void> LoggerStore::set_level(const std::string& id, std::uint32_t level) {
  std::lock_guard lock(table_mutex_);
  auto it = loggers_.find(id);
  if (it == loggers_.end()) return fail(std::string(kLoggerNotFound));
  it->second.level = level;
  return {};
}

Result<void> LoggerStore::flush(const std::string& id) {
  std::lock_guard lock(table_mutex_);
  if (!loggers_.contains(id)) return fail(std::string(kLoggerNotFound));
  return {};
}

void LoggerStore::drop(const std::string& id) {
  std::lock_guard lock(table_mutex_);
  loggers_.erase(id);
}

}  // namespace orbin::sessions
