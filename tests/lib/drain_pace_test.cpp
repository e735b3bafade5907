// The pace of the shell's drains: at once, unless the last millisecond
// brought a flood.

#include <gtest/gtest.h>

#include <chrono>

#include "lib/drain_pace.hpp"

using quorvane_lib::lib::DrainPace;
using namespace std::chrono_literals;

namespace {

const DrainPace::Clock::time_point start = DrainPace::Clock::time_point() + 1h;

TEST(DrainPace, AFloodGoesAMillisecondAtATimeAndAnythingLessAtOnce) {
  DrainPace pace;
  EXPECT_EQ(pace.wait(start), 0ns);

  // Answers a call at a time, or a model's tokens at its usual pace: each
  // drain at once, however close together.
  for (int i = 0; i < 20; ++i) {
    pace.drained(start + i * 40us, 300);
    EXPECT_EQ(pace.wait(start + i * 40us + 10us), 0ns) << i;
  }

  // A flood: once a millisecond has brought 16 KiB, what comes next waits
  // for that millisecond's end.
  const auto flood = start + 10ms;
  pace.drained(flood, 10'000);
  EXPECT_EQ(pace.wait(flood + 100us), 0ns);
  pace.drained(flood + 100us, 7'000);
  EXPECT_EQ(pace.wait(flood + 200us), 800us);
  EXPECT_EQ(pace.wait(flood + 999us), 1us);
  // The drain at the millisecond's end takes what came meanwhile, and if
  // that is a flood again the next one waits a whole millisecond.
  EXPECT_EQ(pace.wait(flood + 1ms), 0ns);
  pace.drained(flood + 1ms, 80'000);
  EXPECT_EQ(pace.wait(flood + 1ms + 5us), 995us);

  // The flood ends: the drain that waited takes little, and nothing waits
  // after it.
  pace.drained(flood + 2ms, 200);
  EXPECT_EQ(pace.wait(flood + 2ms + 50us), 0ns);
  EXPECT_EQ(pace.wait(flood + 3ms), 0ns);
}

}  // namespace
