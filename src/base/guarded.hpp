#pragma once
// A value behind a blocking mutex with a poison flag. A holder that unwinds
// out of its locked section (an unexpected exception, never an ordinary
// error value) poisons the lock for good: every later `lock` fails with the
// poisoned-lock text until the program restarts.

#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <utility>

namespace quorvane_lib::base {

inline constexpr const char* poisoned_lock_text = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
    }
    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Guard(Guarded* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    int exceptions_;
  };

  // Blocks until the lock is free; fails when it is poisoned.
  std::expected<Guard, std::string> lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      return std::unexpected(std::string(poisoned_lock_text));
    }
    return Guard(this);
  }

  // Takes the lock whatever its poison flag, for the few operations that
  // must work even then (cancelling an open sign-in).
  Guard lock_even_if_poisoned() {
    mutex_.lock();
    return Guard(this);
  }

  bool poisoned() noexcept {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // read and written only while mutex_ is held
  T value_{};
};

}  // namespace quorvane_lib::base
