/*
 * Checks that the QV_TRY macros, in plain functions and in coroutines, bind a success or return
 * the first error to the caller.
 */
#include "base/try.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <expected>
#include <string>

namespace {

std::expected<int, std::string> number(bool ok) {
  if (!ok) return std::unexpected(std::string("no number"));
  return 20;
}

std::expected<void, std::string> step(bool ok) {
  if (!ok) return std::unexpected(std::string("step failed"));
  return {};
}

// The bound names are dereferenced like the expected they come from: 20 + 20 + 2 gives 42.
std::expected<int, std::string> sum(bool first, bool second, bool check) {
  QV_TRY(a, number(first));
  QV_TRY_VOID(step(check));
  QV_TRY(b, number(second));
  return *a + *b + 2;
}

asio::awaitable<std::expected<int, std::string>> co_sum(bool first, bool check) {
  QV_CO_TRY(a, number(first));
  QV_CO_TRY_VOID(step(check));
  co_return *a + 1;
}

std::expected<int, std::string> run(asio::awaitable<std::expected<int, std::string>> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  // Runs until the coroutine has finished, so the future is ready when get() is called.
  io.run();
  return future.get();
}

}  // namespace

TEST(Try, BindsTheValueOrHandsTheFirstErrorOn) {
  EXPECT_EQ(sum(true, true, true), 42);
  EXPECT_EQ(sum(false, true, true).error(), "no number");
  // Both numbers succeed here, so the error can only have come through QV_TRY_VOID between them.
  EXPECT_EQ(sum(true, true, false).error(), "step failed");
  EXPECT_EQ(sum(true, false, true).error(), "no number");
  EXPECT_EQ(run(co_sum(true, true)), 21);
  EXPECT_EQ(run(co_sum(false, true)).error(), "no number");
  EXPECT_EQ(run(co_sum(true, false)).error(), "step failed");
}
