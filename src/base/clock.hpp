#pragma once
// The clock every stored time comes from. Decision logic takes the time as a
// parameter; only the thin I/O shell around it asks `now`.

#include <chrono>
#include <cstdint>

namespace quorvane_lib::base {

// Milliseconds since the Unix epoch; 0 when the clock lies before it.
std::int64_t now();

// The same rule for a given time point (kept separate so it can be tested).
std::int64_t unix_millis(std::chrono::system_clock::time_point t);

}  // namespace quorvane_lib::base
