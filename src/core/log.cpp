/*
 * Keeps one replaceable log sink behind a mutex, with an atomic flag that answers whether one is
 * set without locking.
 */
#include "core/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace orbin::log {
namespace {

std::mutex sink_mutex;
std::shared_ptr<Sink> current_sink;
std::atomic<bool> sink_set{false};

}  // namespace

void set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex);
  current_sink = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
  sink_set = static_cast<bool>(current_sink);
}

bool has_sink() { return sink_set.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view line) {
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = current_sink;
  }
  // Runs unlocked, so the sink may itself log or call set_sink; the local copy keeps it alive
  // meanwhile.
  if (sink) (*sink)(level, target, line);
}

}  // namespace orbin::log
