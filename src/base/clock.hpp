#pragma once
// The clock every stored time comes from. Decision logic takes the time as a
// parameter; only the thin I/O shell around it asks `now`.

#include <chrono>
#include <cstdint>
#include <limits>

namespace quorvane_lib::base {

// Milliseconds since the Unix epoch; 0 when the clock lies before it.
std::int64_t now();

// The same rule for a given time point (kept separate so it can be tested).
std::int64_t unix_millis(std::chrono::system_clock::time_point t);

// Stored times and deadlines are unsigned milliseconds that stop at the
// largest value instead of wrapping: an expiry or an interval read from a
// reply may be any number.
inline constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
inline constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                     : a * b;
}
// `now` as such a time; a clock before the epoch counts as 0.
inline constexpr std::uint64_t clock_value(std::int64_t now) { return now > 0 ? static_cast<std::uint64_t>(now) : 0; }

}  // namespace quorvane_lib::base
