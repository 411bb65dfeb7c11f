#pragma once
// Test support: this process's resident memory as the kernel counts it, now and at its peak,
// and a reset of the peak, so that a test can measure what one step took at most.
#include <malloc.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace orbin::testing {

// A "Vm...:  N kB" line of /proc/self/status, in bytes; 0 when it is missing.
inline std::uint64_t status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

inline std::uint64_t resident_bytes() { return status_bytes("VmRSS"); }
inline std::uint64_t peak_resident_bytes() { return status_bytes("VmHWM"); }

// Hands the memory the allocator keeps free back to the system, so that what an earlier step
// freed is not counted as resident before the next.
inline void release_free_memory() { malloc_trim(0); }

// Sets the peak to what is resident now; false when the kernel refused.
inline bool reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace orbin::testing
