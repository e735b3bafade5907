#pragma once
// Holds an AsyncLock from a task of a runtime until released, standing in
// for a long file tool.

#include <asio/steady_timer.hpp>

#include <future>
#include <memory>

#include "base/runtime.hpp"
#include "base/async_lock.hpp"

namespace quorvane_test {

class LockHolder {
 public:
  // Returns once the lock is held; throws when it is poisoned.
  LockHolder(quorvane_lib::base::Runtime& runtime, quorvane_lib::base::AsyncLock& lock);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  // Lets go of the lock and waits until it has.
  void release();

 private:
  quorvane_lib::base::Runtime& runtime_;
  std::shared_ptr<asio::steady_timer> timer_;
  std::future<void> done_;
  bool released_ = false;
};

}  // namespace quorvane_test
