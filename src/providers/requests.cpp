/*
 * Keeps track of running requests by id. Registration enters the id with a fresh token, a cancel
 * looks the id up and fires that token, and release erases the entry, so each successful
 * registration needs a later release to free its slot.
 */
#include "providers/requests.hpp"
#include "base/try.hpp"

namespace quorvane_lib::providers {

std::expected<base::Cancel, std::string> register_request(state::Native& native, const std::string& id) {
  // in_flight first, then clones: the one order wherever both are held.
  QV_TRY(in_flight, native.in_flight.lock());
  bool cloning = false;
  {
    QV_TRY(clones, native.clones.lock());
    cloning = (*clones)->contains(id);
  }
  // With eight entries the size test already refuses. The id tests matter because emplace keeps an
  // existing entry: a duplicate would get a token that no cancel could find.
  if ((*in_flight)->size() >= max_in_flight || (*in_flight)->contains(id) || cloning) {
    return std::unexpected(std::string(busy_text));
  }
  auto token = base::CancelToken::make();
  (*in_flight)->emplace(id, token);
  return token;
}

std::expected<void, std::string> release_request(state::Native& native, const std::string& id) {
  QV_TRY(in_flight, native.in_flight.lock());
  (*in_flight)->erase(id);
  return {};
}

std::expected<void, std::string> request_cancel(state::Native& native, const std::string& id) {
  // The two locks one after the other, never together.
  base::Cancel request, clone;
  {
    QV_TRY(in_flight, native.in_flight.lock());
    if (auto it = (*in_flight)->find(id); it != (*in_flight)->end()) request = it->second;
  }
  // Fired from a copied handle after the lock is dropped.
  if (request) request->cancel();
  {
    QV_TRY(clones, native.clones.lock());
    if (auto it = (*clones)->find(id); it != (*clones)->end()) clone = it->second;
  }
  if (clone) clone->cancel();
  return {};
}

}  // namespace quorvane_lib::providers
