/*
 * Exercises cancellation tokens, the coroutine lock and the millisecond clock by spawning
 * coroutines on a runtime and collecting their results through futures. Where a hang is the likely
 * failure, the future is given 60 seconds, so a lost wake-up shows as a failed check. The lock
 * tests cover both exclusion and what later callers get after a holder throws.
 */
#include "base/cancel.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <thread>

#include "base/runtime.hpp"
#include "base/async_lock.hpp"
#include "base/clock.hpp"

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using quorvane_lib::base::AsyncLock;
using quorvane_lib::base::CancelToken;
using quorvane_lib::base::Runtime;

TEST(CancelToken, CancellingFromAnotherThreadWakesEveryWaiter) {
  Runtime rt(2, 1);
  auto token = CancelToken::make();
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 5; ++i) {
    // A coroutine may reach its wait before or after the cancel below, so both orders have to
    // complete.
    waiters.push_back(asio::co_spawn(rt.executor(), token->wait(), asio::use_future));
  }
  std::thread([token] { token->cancel(); }).join();
  for (auto& w : waiters) EXPECT_EQ(w.wait_for(60s), std::future_status::ready);
  // Waiting on a cancelled token completes at once; callbacks run at once.
  EXPECT_EQ(asio::co_spawn(rt.executor(), token->wait(), asio::use_future).wait_for(60s), std::future_status::ready);
  bool ran = false;
  // The flag is plain and read on the next line, so the callback has to run inside this call.
  token->on_cancel([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(CancelToken, LosingARaceReleasesTheWait) {
  Runtime rt(2, 1);
  auto token = CancelToken::make();
  auto raced = asio::co_spawn(
      rt.executor(),
      [token]() -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
        // The || finishes only once both sides have ended: the timer's win cancels the token's
        // wait, which must respond or the future never becomes ready. Index 0 is the timer, 1 the
        // token.
        auto winner = co_await (timer.async_wait(asio::use_awaitable) || token->wait());
        co_return static_cast<int>(winner.index());
      },
      asio::use_future);
  ASSERT_EQ(raced.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(raced.get(), 0);  // the timer won; the token's wait was cancelled, not left hanging
  EXPECT_FALSE(token->cancelled());
}

TEST(AsyncLock, OneHolderAtATimeAndWaitersGiveTheirThreadBack) {
  Runtime rt(1, 1);  // one worker: a blocked waiter would deadlock this test
  AsyncLock lock;
  std::atomic<int> inside{0}, most{0}, done{0};
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
          auto guard = co_await lock.lock();
          EXPECT_TRUE(guard);
          // A second holder would raise the count to 2 and leave that in the maximum.
          most = std::max(most.load(), ++inside);
          asio::steady_timer timer(co_await asio::this_coro::executor, 2ms);
          co_await timer.async_wait(asio::use_awaitable);
          // Counted down while the guard is still held, so the next holder starts from 0.
          --inside;
          ++done;
        },
        asio::use_future));
  }
  for (auto& t : tasks) ASSERT_EQ(t.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(done, 8);
  EXPECT_EQ(most, 1);
}

TEST(AsyncLock, AHolderThatUnwindsPoisonsIt) {
  Runtime rt(2, 1);
  AsyncLock lock;
  auto failing = asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<void> {
        auto guard = co_await lock.lock();
        throw std::runtime_error("failed inside");
      },
      asio::use_future);
  // Getting the result also waits for the unwinding, so the guard is gone before the next task
  // tries the lock.
  EXPECT_THROW(failing.get(), std::runtime_error);
  auto later = asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<std::string> {
        auto guard = co_await lock.lock();
        co_return guard ? std::string("locked") : guard.error();
      },
      asio::use_future);
  EXPECT_EQ(later.get(), "poisoned lock: another task failed inside");
}

TEST(Clock, MillisecondsSinceTheEpoch) {
  using namespace std::chrono;
  // Times before the epoch clamp to 0 instead of giving -5000.
  EXPECT_EQ(quorvane_lib::base::unix_millis(system_clock::time_point(seconds(-5))), 0);
  // The trailing 999,999 ns are dropped; rounding would give 124 at the end.
  EXPECT_EQ(quorvane_lib::base::unix_millis(system_clock::time_point(nanoseconds(1'700'000'000'123'999'999LL))),
            1'700'000'000'123LL);
  const auto now = quorvane_lib::base::now();
  EXPECT_GT(now, 1'700'000'000'000LL);
}
