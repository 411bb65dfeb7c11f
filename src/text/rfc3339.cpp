/*
 * Splits a clock reading into whole seconds and a nanosecond remainder, breaks the seconds into
 * UTC calendar fields and prints the remainder at the shortest exact width.
 */
#include "text/rfc3339.hpp"

#include <fmt/format.h>

#include <ctime>

namespace orbin {

std::string format_rfc3339_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(when.time_since_epoch());
  auto secs = duration_cast<seconds>(since_epoch);
  auto nanos = (since_epoch - secs).count();
  // duration_cast rounds toward zero, so an instant before 1970 leaves a negative remainder: -0.25
  // s gives 0 and -250000000, turned here into -1 and 750000000.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::string fraction;
  if (nanos % 1'000'000 == 0) {
    if (nanos != 0) fraction = fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    fraction = fmt::format(".{:06}", nanos / 1'000);
  } else {
    fraction = fmt::format(".{:09}", nanos);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

}  // namespace orbin
