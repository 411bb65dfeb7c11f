#pragma once
// The time bound on extension code. The engine counts epochs, advanced by a ticker thread, and
// every entry into an extension (start code, each export call) may run for a fixed number of
// them; past that the guest traps with an interrupt, which the caller sees as a call failure.
// Host time inside the call counts too, so the bound sits well above the longest host wait
// (a language-server request may take 10 s). Epochs are only looked at while guest code runs,
// so a WASI wait (wasi:io/poll) is given the same end as a deadline of its own
// (orbin_component_linker_add_bounded_wasip2) and fails the call with the same interrupt.
#include <orbin_capi.h>
#include <wasmtime.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>

namespace orbin::wasm {

inline constexpr std::chrono::milliseconds kExtensionCallBound{30'000};

// The epochs one entry may run for; the ticker divides the bound into this many steps.
inline constexpr std::uint64_t kDeadlineEpochs = 100;

// How wasmtime describes the trap of a call ended by the bound.
inline constexpr std::string_view kInterruptTrap = "wasm trap: interrupt";

// Gives the code about to run in `context`, on this thread, its full bound: `bound` is the one
// the ticker of the context's engine divides.
inline void arm_deadline(wasmtime_context_t* context, std::chrono::milliseconds bound) {
  wasmtime_context_set_epoch_deadline(context, kDeadlineEpochs);
  orbin_wasi_wait_deadline_arm(static_cast<std::uint64_t>(bound.count()));
}

// Advances the engine's epoch every bound / kDeadlineEpochs until destroyed. The engine must
// outlive it and have epoch interruption switched on.
class EpochTicker {
 public:
  EpochTicker(const wasm_engine_t* engine, std::chrono::milliseconds bound);
  ~EpochTicker();
  EpochTicker(const EpochTicker&) = delete;
  EpochTicker& operator=(const EpochTicker&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace orbin::wasm
