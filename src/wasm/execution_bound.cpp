#include "wasm/execution_bound.hpp"

#include <algorithm>

namespace orbin::wasm {

EpochTicker::EpochTicker(const wasm_engine_t* engine, std::chrono::milliseconds bound) {
  std::chrono::milliseconds period =
      std::max<std::chrono::milliseconds>(bound / kDeadlineEpochs, std::chrono::milliseconds(1));
  // Epochs follow the clock, not the count of wakes: a wake that comes late (a busy machine)
  // makes up the epochs it missed, so the bound does not stretch with the load.
  thread_ = std::jthread([this, engine, period](std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    std::uint64_t ticks = 0;
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      wake_.wait_until(lock, stop, start + (ticks + 1) * period, [] { return false; });
      if (stop.stop_requested()) break;
      for (auto due = static_cast<std::uint64_t>((Clock::now() - start) / period); ticks < due; ++ticks)
        wasmtime_engine_increment_epoch(engine);
    }
  });
}

EpochTicker::~EpochTicker() {
  thread_.request_stop();
  thread_.join();
}

}  // namespace orbin::wasm
