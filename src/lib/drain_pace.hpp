#pragma once
// When the shell drains the outbox to the page. A drain goes at once, unless
// the last millisecond's drains took a flood (a model's stream read as fast
// as a service sends it, thousands of events a second): then it waits for
// that millisecond's end, and the flood reaches the page a millisecond's
// worth at a time. Drained at once, it went in thousands of small drains,
// each a wake-up of the main thread by the worker relaying the stream, and
// as many batches for the page to take one by one. A lone answer, or a
// model's usual pace of tokens, never waits.

#include <chrono>
#include <cstddef>

namespace quorvane_lib::lib {

class DrainPace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration period = std::chrono::milliseconds(1);
  // What one period may bring before it counts as a flood.
  static constexpr std::size_t flood_bytes = std::size_t{16} << 10;

  // How long a drain asked for at `now` waits; zero for at once.
  Clock::duration wait(Clock::time_point now) const {
    if (bytes_ < flood_bytes || now - since_ >= period) return Clock::duration::zero();
    return since_ + period - now;
  }
  // A drain at `now` took `bytes`.
  void drained(Clock::time_point now, std::size_t bytes) {
    if (now - since_ >= period) {
      since_ = now;
      bytes_ = 0;
    }
    bytes_ += bytes;
  }

 private:
  Clock::time_point since_{};  // when the current period began
  std::size_t bytes_ = 0;      // what its drains took
};

}  // namespace quorvane_lib::lib
