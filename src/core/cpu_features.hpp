#pragma once
// What the processor running us can do beyond the x86-64 baseline the build targets, for the
// few loops that read whole texts and have a wider form.
#include <atomic>

namespace orbin {

namespace cpu_detail {
inline std::atomic<bool> wide_loops_refused{false};
}

// AVX2 (32-byte vectors, on most processors made since 2013), unless refused.
inline bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has && !cpu_detail::wide_loops_refused.load(std::memory_order_relaxed);
}

// For the tests of the baseline loops on a processor that has the wide ones.
inline void refuse_wide_loops(bool refused) {
  cpu_detail::wide_loops_refused.store(refused, std::memory_order_relaxed);
}

}  // namespace orbin
