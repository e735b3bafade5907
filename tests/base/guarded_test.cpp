/*
 * Pins down what makes a Guarded lock unusable: returning an error while the guard is held does
 * not, an exception unwinding through it does.
 */
#include "base/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using quorvane_lib::base::Guarded;

TEST(Guarded, AnErrorValueLeavesTheLockUsable) {
  Guarded<int> value(1);
  auto attempt = [&]() -> std::expected<void, std::string> {
    auto guard = value.lock();
    if (!guard) return std::unexpected(guard.error());
    **guard = 2;
    // The write made before this error return stays; nothing is rolled back.
    return std::unexpected(std::string("an ordinary failure"));
  };
  EXPECT_FALSE(attempt());
  auto again = value.lock();
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, 2);
}

TEST(Guarded, UnwindingPoisonsForGood) {
  Guarded<int> value(1);
  EXPECT_THROW(
      {
        auto guard = value.lock();
        throw std::runtime_error("failed inside");
      },
      std::runtime_error);
  // Repeated attempts show that a refused lock() does not clear the poisoning.
  for (int i = 0; i < 3; ++i) {
    auto later = value.lock();
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), "poisoned lock: another task failed inside");
  }
}
