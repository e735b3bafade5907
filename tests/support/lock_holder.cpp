/*
 * A coroutine takes the lock, reports this through a promise and then waits on a timer that never
 * expires by itself, so cancelling the timer is what lets go.
 */
#include "support/lock_holder.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <stdexcept>

namespace quorvane_test {

namespace {

asio::awaitable<void> hold(quorvane_lib::base::AsyncLock& lock, std::shared_ptr<asio::steady_timer> timer,
                           std::promise<void>& held) {
  auto guard = co_await lock.lock();
  if (!guard) {
    held.set_exception(std::make_exception_ptr(std::runtime_error(guard.error())));
    co_return;
  }
  held.set_value();
  try {
    co_await timer->async_wait(asio::use_awaitable);
  } catch (const std::system_error&) {
    // Cancelled: the release.
  }
}

}  // namespace

LockHolder::LockHolder(quorvane_lib::base::Runtime& runtime, quorvane_lib::base::AsyncLock& lock)
    : runtime_(runtime), timer_(std::make_shared<asio::steady_timer>(runtime.executor())) {
  timer_->expires_at(asio::steady_timer::time_point::max());
  std::promise<void> held;
  auto acquired = held.get_future();
  // The coroutine refers to the local promise, which is why the constructor waits for it below.
  done_ = asio::co_spawn(runtime.executor(), hold(lock, timer_, held), asio::use_future);
  acquired.get();
}

LockHolder::~LockHolder() {
  if (!released_) release();
}

void LockHolder::release() {
  released_ = true;
  // Posted because a timer must not be used from two threads at once; the lambda shares its
  // ownership.
  asio::post(runtime_.executor(), [timer = timer_] { timer->cancel(); });
  done_.get();
}

}  // namespace quorvane_test
