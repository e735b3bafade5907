/*
 * Passes one permit between coroutines. `lock` takes it at once when it is free; otherwise it
 * suspends the caller and queues a function that will resume it. Destroying the guard calls
 * `release`, which resumes the front waiter or marks the lock free. The mutex covers only this
 * bookkeeping and is never held while a coroutine is suspended.
 */
#include "base/async_lock.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>

#include "base/guarded.hpp"

namespace quorvane_lib::base {

AsyncLock::Guard::Guard(AsyncLock* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}

// The moved-from guard loses its owner, so the permit is released once.
AsyncLock::Guard::Guard(Guard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}

AsyncLock::Guard::~Guard() {
  // A count above the one taken at construction means this guard is being destroyed by a new
  // exception, not merely inside older unwinding.
  if (owner_) owner_->release(std::uncaught_exceptions() > exceptions_);
}

void AsyncLock::release(bool poison) {
  // Declared outside the locked block so that it runs after `mutex_` is free.
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (poison) poisoned_ = true;
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // The permit passes straight to the next waiter; held_ stays true.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

bool AsyncLock::poisoned() const {
  std::lock_guard lock(mutex_);
  return poisoned_;
}

std::size_t AsyncLock::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

asio::awaitable<std::expected<AsyncLock::Guard, std::string>> AsyncLock::lock() {
  bool wait = false;
  {
    std::lock_guard lock(mutex_);
    if (poisoned_) co_return std::unexpected(std::string(poisoned_lock_text));
    if (held_) {
      wait = true;
    } else {
      held_ = true;
    }
  }
  if (wait) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
          auto executor = asio::get_associated_executor(handler);
          // `std::function` needs a copyable callable and the handler can only be moved, so the
          // queued function shares it.
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          std::unique_lock lock(mutex_);
          if (!held_) {
            // Released between the check above and now: take it at once.
            held_ = true;
            lock.unlock();
            asio::post(executor, std::move(*shared));
            return;
          }
          waiters_.push_back([executor, shared] { asio::post(executor, std::move(*shared)); });
        },
        asio::use_awaitable);
    // An earlier holder may have poisoned the lock while this task was queued.
    if (poisoned()) {
      // We hold the permit now; hand it on so the other waiters learn too.
      release(false);
      co_return std::unexpected(std::string(poisoned_lock_text));
    }
  }
  co_return Guard(this);
}

}  // namespace quorvane_lib::base
