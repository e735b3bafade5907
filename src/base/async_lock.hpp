#pragma once
// A one-permit lock for coroutines: a task that waits for it gives its worker
// thread back. Used where a guard is held across waits (the GitHub token
// refresh) and to serialise the file tools. It can be poisoned like the
// blocking locks: a holder that unwinds abnormally poisons it for good.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quorvane_lib::base {

class AsyncLock {
 public:
  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class AsyncLock;
    explicit Guard(AsyncLock* owner);
    AsyncLock* owner_;
    int exceptions_;
  };

  // Waits for the permit (first come, first served).
  asio::awaitable<std::expected<Guard, std::string>> lock();

  bool poisoned() const;
  // How many tasks wait for the permit now.
  std::size_t waiting() const;

 private:
  void release(bool poison);

  mutable std::mutex mutex_;
  bool held_ = false;
  bool poisoned_ = false;
  // Each waiter is resumed by its own function; it is handed the permit.
  std::deque<std::function<void()>> waiters_;
};

}  // namespace quorvane_lib::base
