/*
 * Cancels through a copy of the slot's token, so the slot is already unlocked when `cancel` runs.
 */
#include "github_oauth/cancel.hpp"

namespace quorvane_lib::github_oauth {

void github_oauth_cancel(state::Native& native) {
  base::Cancel token;
  {
    auto slot = native.sign_in.lock_even_if_poisoned();
    if (*slot) token = **slot;
  }
  if (token) token->cancel();
}

}  // namespace quorvane_lib::github_oauth
