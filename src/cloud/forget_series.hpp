#pragma once

namespace quorvane_lib::cloud {

// Forgets the approved cloud commit series, so a commit approved before a
// GitHub sign-out cannot be continued after it. Never fails.
void forget_series();

}  // namespace quorvane_lib::cloud
