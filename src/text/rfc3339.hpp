#pragma once
// Wall-clock time stamps in RFC 3339 form, UTC, written with the offset "+00:00" (never
// "Z"); the fraction of the second appears only when it is not zero, in 3, 6 or 9 digits,
// the fewest that carry it exactly.
#include <chrono>
#include <string>

namespace orbin {

std::string format_rfc3339_utc(std::chrono::system_clock::time_point when);
inline std::string rfc3339_utc_now() { return format_rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace orbin
