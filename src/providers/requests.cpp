#include "providers/requests.hpp"
#include "base/try.hpp"

namespace quorvane_lib::providers {

std::expected<void, std::string> request_cancel(state::Native& native, const std::string& id) {
  // The two locks one after the other, never together.
  base::Cancel request, clone;
  {
    QV_TRY(in_flight, native.in_flight.lock());
    if (auto it = (*in_flight)->find(id); it != (*in_flight)->end()) request = it->second;
  }
  if (request) request->cancel();
  {
    QV_TRY(clones, native.clones.lock());
    if (auto it = (*clones)->find(id); it != (*clones)->end()) clone = it->second;
  }
  if (clone) clone->cancel();
  return {};
}

}  // namespace quorvane_lib::providers
