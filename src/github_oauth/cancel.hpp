#pragma once

#include "state/native.hpp"

namespace quorvane_lib::github_oauth {

// Cancels the open browser sign-in, if any; works on a poisoned slot too.
void github_oauth_cancel(state::Native& native);

}  // namespace quorvane_lib::github_oauth
