#include "process/cancel_all.hpp"

#include <vector>

namespace quorvane_lib::process {

std::expected<void, std::string> cancel_all(state::Native& native) {
  std::vector<base::Cancel> tokens;
  {
    auto in_flight = native.in_flight.lock();
    if (!in_flight) return std::unexpected(in_flight.error());
    for (const auto& [id, token] : **in_flight) tokens.push_back(token);
  }
  // Cancelling runs the tokens' callbacks; do it outside the lock.
  for (const auto& token : tokens) token->cancel();
  auto pending = native.pending.lock();
  if (!pending) return std::unexpected(pending.error());
  (*pending)->clear();
  return {};
}

}  // namespace quorvane_lib::process
