#pragma once
// The asynchronous runtime: a worker pool that runs the asynchronous
// commands as coroutines, and a blocking pool for work that may wait on the
// outside world without an asynchronous interface (keyring round trips,
// file writes of an export, removing a folder).

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/executor_work_guard.hpp>

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace quorvane_lib::base {

class Runtime {
 public:
  // 0 picks a size from the machine's cores.
  explicit Runtime(unsigned workers = 0, unsigned blocking = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() noexcept { return io_; }
  asio::io_context::executor_type executor() noexcept { return io_.get_executor(); }
  asio::thread_pool& blocking() noexcept { return blocking_; }

  // Stops both pools and joins their threads.
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// Runs `f` on the blocking pool and resumes the awaiting coroutine on its own
// executor with the result. An exception thrown by `f` is rethrown in the
// coroutine.
//
// g++ 12 may destroy a temporary of a co_await expression twice: pass a
// lambda that captures by reference, or a named one with std::move, never a
// temporary lambda that owns what it captures.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_blocking(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Slot result{};
  std::exception_ptr error;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        asio::post(pool, [&, executor, handler = std::move(handler)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              f();
              result = true;
            } else {
              result.emplace(f());
            }
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(executor, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace quorvane_lib::base
