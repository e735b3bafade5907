/*
 * Empties the process's one recorded series while holding its guard.
 */
#include "cloud/forget_series.hpp"

#include "cloud/commit.hpp"

namespace quorvane_lib::cloud {

void forget_series() { *recorded() = std::nullopt; }

}  // namespace quorvane_lib::cloud
