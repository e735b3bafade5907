#include "base/cancel.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>

#include <vector>

namespace quorvane_lib::base {

void CancelToken::cancel() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    for (auto& [id, callback] : callbacks_) run.push_back(std::move(callback));
    callbacks_.clear();
  }
  for (auto& callback : run) callback();
}

std::uint64_t CancelToken::on_cancel(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled()) {
      const auto id = next_id_++;
      callbacks_.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  return 0;
}

void CancelToken::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  callbacks_.erase(id);
}

asio::awaitable<void> CancelToken::wait() { return wait_for(shared_from_this()); }

asio::awaitable<void> CancelToken::wait_for(std::shared_ptr<CancelToken> token) {
  // The initiation captures nothing that owns: g++ 12 may destroy
  // temporaries of a co_await expression twice. `token` keeps the object
  // alive for the whole wait.
  CancelToken* raw = token.get();
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [raw](auto handler) {
        auto self = raw->shared_from_this();
        using Handler = decltype(handler);
        struct Waiter {
          std::mutex mutex;
          std::optional<Handler> handler;
          std::uint64_t id = 0;
        };
        auto waiter = std::make_shared<Waiter>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        waiter->handler.emplace(std::move(handler));
        // Completes the wait once, whichever comes first: the token being
        // cancelled, or the awaiting operation being cancelled by asio (as
        // the losing side of an `||` is).
        auto complete = [waiter, executor] {
          std::unique_lock lock(waiter->mutex);
          if (!waiter->handler) return;
          auto h = std::move(*waiter->handler);
          waiter->handler.reset();
          lock.unlock();
          // Clearing the slot destroys its handler, which holds a copy of
          // this function and may be the one running it: what is needed
          // after comes out of it first.
          auto to = executor;
          asio::get_associated_cancellation_slot(h).clear();
          asio::post(to, std::move(h));
        };
        if (slot.is_connected()) {
          slot.assign([waiter, self, complete](asio::cancellation_type) {
            std::uint64_t id;
            {
              std::lock_guard lock(waiter->mutex);
              id = waiter->id;
            }
            self->remove(id);
            complete();
          });
        }
        const auto id = self->on_cancel(complete);
        std::lock_guard lock(waiter->mutex);
        waiter->id = id;
      },
      asio::use_awaitable);
}

}  // namespace quorvane_lib::base
