/*
 * Takes a lock, leaves its scope by a plain return or by an exception, and checks what the next
 * lock() gives back. Unwinding past a live guard poisons the lock, and later attempts get an error
 * value instead of a guard. The tests on the shared state poison one lock inside it, then send
 * commands through a harness to see which of them fail.
 */
#include "state/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "state/native.hpp"
#include "support/dispatch_harness.hpp"
#include "support/temp_dir.hpp"

using quorvane_lib::state::Guarded;

TEST(Guarded, AnErrorValueLeavesTheLockUsable) {
  Guarded<int> value(1);
  auto attempt = [&]() -> std::expected<void, std::string> {
    auto guard = value.lock();
    if (!guard) return std::unexpected(guard.error());
    **guard = 2;
    // The guard is released by an ordinary return here, even though the returned value is an
    // error. The 2 written above stays: nothing is rolled back.
    return std::unexpected(std::string("an ordinary failure"));
  };
  EXPECT_FALSE(attempt());
  auto again = value.lock();
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, 2);
}

TEST(Guarded, UnwindingPoisonsForGood) {
  Guarded<int> value(1);
  EXPECT_THROW(
      {
        auto guard = value.lock();
        throw std::runtime_error("failed inside");
      },
      std::runtime_error);
  // Repeated tries show that a failed lock() does not clear the poison.
  for (int i = 0; i < 3; ++i) {
    auto later = value.lock();
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), "poisoned lock: another task failed inside");
  }
}

TEST(Guarded, APoisonedLockFailsItsCommandsWhileOthersKeepWorking) {
  quorvane_test::TempDir dir;
  auto native = quorvane_lib::state::Native::create(dir / "data");
  ASSERT_TRUE(native);
  try {
    auto guard = (*native)->in_flight.lock();
    throw std::runtime_error("a task failed while holding the request map");
  } catch (const std::runtime_error&) {
  }
  quorvane_test::DispatchHarness h(*native);
  for (const char* command : {"cancel_all", "request_cancel"}) {
    // Both commands need the in-flight map, so its poison becomes their answer.
    auto answer = h.call(command, {{"id", "x"}});
    ASSERT_FALSE(answer) << command;
    EXPECT_EQ(answer.error(), "poisoned lock: another task failed inside");
  }
  // The workspace lock and the sign-in slot are untouched.
  EXPECT_TRUE(h.call("workspace_current"));
  EXPECT_TRUE(h.call("github_oauth_cancel"));
}

TEST(Guarded, TheSignInSlotIsCancelledEvenWhenPoisoned) {
  quorvane_test::TempDir dir;
  auto native = quorvane_lib::state::Native::create(dir / "data");
  ASSERT_TRUE(native);
  auto token = quorvane_lib::state::CancelToken::make();
  {
    auto slot = (*native)->sign_in.lock();
    **slot = token;
  }
  try {
    auto slot = (*native)->sign_in.lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  quorvane_test::DispatchHarness h(*native);
  // Unlike the commands that fail on a poisoned map, this one still reaches the stored token, so a
  // sign-in can be stopped after a failure.
  auto answer = h.call("github_oauth_cancel");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
  EXPECT_TRUE(token->cancelled());
}
