#pragma once
// A cancellation token shared between the task that runs an operation and
// whoever may stop it (request_cancel, cancel_all, sign-out). Cancelling is
// thread-safe and idempotent and wakes every waiter.

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace quorvane_lib::base {

class CancelToken : public std::enable_shared_from_this<CancelToken> {
 public:
  static std::shared_ptr<CancelToken> make() { return std::shared_ptr<CancelToken>(new CancelToken()); }

  void cancel();
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

  // Runs `callback` once when the token is cancelled (at once, on this thread,
  // when it already is). The callback may run on any thread and must not
  // block. Answers an id for `remove`.
  std::uint64_t on_cancel(std::function<void()> callback);
  void remove(std::uint64_t id);

  // Completes when the token is cancelled; resumes on the awaiting
  // coroutine's executor. Combine with asio's awaitable operators (||) to
  // race an operation against cancellation.
  asio::awaitable<void> wait();

 private:
  // The coroutine keeps the token alive through its own parameter.
  static asio::awaitable<void> wait_for(std::shared_ptr<CancelToken> self);
  CancelToken() = default;
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, std::function<void()>> callbacks_;
};

using Cancel = std::shared_ptr<CancelToken>;

// Removes a cancellation callback when it goes out of scope.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(Cancel token, std::function<void()> callback)
      : token_(std::move(token)), id_(token_->on_cancel(std::move(callback))) {}
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  CancelRegistration(CancelRegistration&& other) noexcept : token_(std::move(other.token_)), id_(other.id_) {}
  CancelRegistration& operator=(CancelRegistration&& other) noexcept {
    if (this != &other) {
      if (token_) token_->remove(id_);
      token_ = std::move(other.token_);
      id_ = other.id_;
    }
    return *this;
  }
  ~CancelRegistration() {
    if (token_) token_->remove(id_);
  }

 private:
  Cancel token_;
  std::uint64_t id_ = 0;
};

}  // namespace quorvane_lib::base
