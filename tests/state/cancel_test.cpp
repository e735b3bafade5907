/*
 * Drives coroutines on a small thread pool and checks what cancelling, losing a race or throwing
 * does to the tokens and locks they share. Work is spawned with use_future, so the test thread can
 * block on a std::future while the pool does the job. The command test puts tokens straight into
 * the guarded maps of a shared state, then sends commands through a harness built on that same
 * state and reads the tokens back. The last tests need no pool: they check fixed JSON text and
 * clock conversions.
 */
#include "state/cancel.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <thread>

#include "lib/runtime.hpp"
#include "state/async_lock.hpp"
#include "state/errors.hpp"
#include "state/native.hpp"
#include "support/dispatch_harness.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using quorvane_lib::runtime::Runtime;
using quorvane_lib::state::AsyncLock;
using quorvane_lib::state::CancelToken;

TEST(CancelToken, CancellingFromAnotherThreadWakesEveryWaiter) {
  Runtime rt(2, 1);
  auto token = CancelToken::make();
  std::vector<std::future<void>> waiters;
  // Nothing here waits for the coroutines to suspend, so some may start only after cancel() has
  // run. Both orders must end in a ready future.
  for (int i = 0; i < 5; ++i) {
    waiters.push_back(asio::co_spawn(rt.executor(), token->wait(), asio::use_future));
  }
  // The join means cancel() has returned before the checks below, so the later wait and the
  // callback surely meet a cancelled token.
  std::thread([token] { token->cancel(); }).join();
  for (auto& w : waiters) EXPECT_EQ(w.wait_for(5s), std::future_status::ready);
  // Waiting on a cancelled token completes at once; callbacks run at once.
  EXPECT_EQ(asio::co_spawn(rt.executor(), token->wait(), asio::use_future).wait_for(5s), std::future_status::ready);
  bool ran = false;
  // ran is read straight after this call with no synchronization, which relies on the callback
  // running inside on_cancel on this thread.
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
        // The operator cancels the losing side but resumes only when both sides have ended. A
        // token wait that ignored cancellation would keep this suspended and fail the 5 s check.
        // The timer is the left operand, so its win gives index 0.
        auto winner = co_await (timer.async_wait(asio::use_awaitable) || token->wait());
        co_return static_cast<int>(winner.index());
      },
      asio::use_future);
  ASSERT_EQ(raced.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(raced.get(), 0);  // the timer won; the token's wait was cancelled, not left hanging
  // Cancelling one wait must not cancel the token, which other waiters may share.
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
          // Reading most and storing it back are two steps, not one atomic update. They are sound
          // here because the lock holder alone runs them.
          most = std::max(most.load(), ++inside);
          // Suspending while holding the guard lets the other tasks reach the lock on the single
          // worker. Without it each task could finish before the next began, and a peak of 1 would
          // prove nothing.
          asio::steady_timer timer(co_await asio::this_coro::executor, 2ms);
          co_await timer.async_wait(asio::use_awaitable);
          // This runs before the guard is destroyed at the end of the body, so the next holder
          // counts from 0 again.
          --inside;
          ++done;
        },
        asio::use_future));
  }
  for (auto& t : tasks) ASSERT_EQ(t.wait_for(10s), std::future_status::ready);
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
        // The guard is destroyed while the exception unwinds the coroutine, and that is what
        // poisons the lock.
        throw std::runtime_error("failed inside");
      },
      asio::use_future);
  // get() also orders the test: it returns after the first task has failed, so the next one finds
  // the lock already poisoned.
  EXPECT_THROW(failing.get(), std::runtime_error);
  auto later = asio::co_spawn(
      rt.executor(), [&]() -> asio::awaitable<std::string> {
        auto guard = co_await lock.lock();
        co_return guard ? std::string("locked") : guard.error();
      },
      asio::use_future);
  EXPECT_EQ(later.get(), "poisoned lock: another task failed inside");
}

TEST(Cancellation, RequestCancelAndCancelAll) {
  quorvane_test::TempDir dir;
  auto native = quorvane_lib::state::Native::create(dir / "data");
  ASSERT_TRUE(native);
  auto chat = CancelToken::make(), command = CancelToken::make(), clone = CancelToken::make();
  {
    // Each guard gets its own block so the lock is free before the commands take it. The first
    // star opens the expected, the second reaches the map through the guard.
    auto in_flight = (*native)->in_flight.lock();
    (**in_flight)["chat"] = chat;
    (**in_flight)["cmd"] = command;
  }
  {
    auto clones = (*native)->clones.lock();
    (**clones)["clone"] = clone;
  }
  {
    auto pending = (*native)->pending.lock();
    (**pending)["p"] = quorvane_lib::state::Pending{.id = "p", .tool = "write_file"};
  }
  quorvane_test::DispatchHarness h(*native);
  // An id that matches nothing is a success, not an error.
  EXPECT_TRUE(h.call("request_cancel", {{"id", "unknown"}}));
  // This id is in the clones map and not among the requests in flight, so the command has to look
  // in both.
  EXPECT_TRUE(h.call("request_cancel", {{"id", "clone"}}));
  EXPECT_TRUE(clone->cancelled());
  EXPECT_FALSE(chat->cancelled());

  EXPECT_TRUE(h.call("cancel_all"));
  EXPECT_TRUE(chat->cancelled());
  EXPECT_TRUE(command->cancelled());
  // Owners remove their own entries; cancel_all only empties the prepared operations.
  EXPECT_EQ((*(*native)->in_flight.lock())->size(), 2u);
  EXPECT_EQ((*(*native)->clones.lock())->size(), 1u);
  EXPECT_TRUE((*(*native)->pending.lock())->empty());
}

TEST(Pending, SerializesWithKeysInByteOrder) {
  quorvane_lib::state::Pending p{.id = "id-1",
                                 .tool = "write_file",
                                 .args = {{"path", "a.txt"}},
                                 .agent_id = "main",
                                 .needs_approval = true,
                                 .approved = false,
                                 .workspace = "/work/app"};
  auto json = p.serialize();
  ASSERT_TRUE(json);
  EXPECT_EQ(json->dump(),
            R"({"agentId":"main","approved":false,"args":{"path":"a.txt"},"id":"id-1","needsApproval":true,"tool":"write_file","workspace":"/work/app"})");
  // The byte 0xff cannot occur in UTF-8, and the JSON library's dump() throws on such text by
  // default, so serialize() has to report it as an error value.
  p.workspace = "/work/\xff";
  auto bad = p.serialize();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "path contains invalid UTF-8 characters");
}

TEST(Clock, MillisecondsSinceTheEpoch) {
  using namespace std::chrono;
  // Five seconds before the epoch gives 0, not -5000.
  EXPECT_EQ(quorvane_lib::state::unix_millis(system_clock::time_point(seconds(-5))), 0);
  // The input is 123.999999 ms past the second: the fraction is cut off, so the result ends in 123
  // and not 124.
  EXPECT_EQ(quorvane_lib::state::unix_millis(system_clock::time_point(nanoseconds(1'700'000'000'123'999'999LL))),
            1'700'000'000'123LL);
  const auto now = quorvane_lib::state::now();
  // The bound also checks the unit, as a count in seconds would be about a thousand times too
  // small.
  EXPECT_GT(now, 1'700'000'000'000LL);
}
