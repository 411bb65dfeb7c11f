#include "wasm/execution_bound.hpp"

#include <algorithm>

namespace orbin::wasm {

EpochTicker::EpochTicker(const wasm_engine_t* engine, std::chrono::milliseconds bound) {
  std::chrono::milliseconds period =
      std::max<std::chrono::milliseconds>(bound / kDeadlineEpochs, std::chrono::milliseconds(1));
  thread_ = std::jthread([this, engine, period](std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      wake_.wait_for(lock, stop, period, [] { return false; });
      if (stop.stop_requested()) break;
      wasmtime_engine_increment_epoch(engine);
    }
  });
}

EpochTicker::~EpochTicker() {
  thread_.request_stop();
  thread_.join();
}

}  // namespace orbin::wasm
