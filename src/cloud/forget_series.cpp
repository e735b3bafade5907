#include "cloud/forget_series.hpp"

namespace quorvane_lib::cloud {

// The commit series is kept by the cloud commit command. Until that command
// exists nothing can be approved, so there is nothing to forget; its module
// replaces this body with the emptying of its series.
void forget_series() {}

}  // namespace quorvane_lib::cloud
