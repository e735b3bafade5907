#include "process/cancel_all.hpp"
#include "base/try.hpp"

#include <vector>

namespace quorvane_lib::process {

std::expected<void, std::string> cancel_all(state::Native& native) {
  std::vector<base::Cancel> tokens;
  {
    QV_TRY(in_flight, native.in_flight.lock());
    for (const auto& [id, token] : **in_flight) tokens.push_back(token);
  }
  // Cancelling runs the tokens' callbacks; do it outside the lock.
  for (const auto& token : tokens) token->cancel();
  QV_TRY(pending, native.pending.lock());
  (*pending)->clear();
  return {};
}

}  // namespace quorvane_lib::process
