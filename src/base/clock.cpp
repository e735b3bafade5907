/*
 * Turns a system clock reading into whole milliseconds, with any time before the epoch read as 0.
 */
#include "base/clock.hpp"

namespace quorvane_lib::base {

std::int64_t unix_millis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  if (since < nanoseconds::zero()) return 0;
  const auto secs = duration_cast<seconds>(since);
  // For 1.9999 s, 1 s and 999,900,000 ns give 1000 + 999 = 1999: cut off, not rounded.
  const auto nanos = duration_cast<nanoseconds>(since - secs);
  return secs.count() * 1000 + nanos.count() / 1'000'000;
}

std::int64_t now() { return unix_millis(std::chrono::system_clock::now()); }

}  // namespace quorvane_lib::base
