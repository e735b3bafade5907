#pragma once
// The registry of cancellable work shared by chat requests, running commands
// and clones: `in_flight` and `clones` of `Native`, one id space over both.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/cancel.hpp"
#include "state/native.hpp"

namespace quorvane_lib::providers {

// Chat requests are admitted while `in_flight` (running commands included)
// holds fewer entries than this.
inline constexpr std::size_t max_in_flight = 8;
inline constexpr std::string_view busy_text = "Too many concurrent requests or duplicate request id.";

// Admits a chat request: a fresh token under `id` in `in_flight` (the
// registry keeps one handle, the caller the other), unless the map is full
// or the id is taken in either map.
std::expected<base::Cancel, std::string> register_request(state::Native& native, const std::string& id);

// Removes an ended request's id from `in_flight`.
std::expected<void, std::string> release_request(state::Native& native, const std::string& id);

// Cancels the chat request or command registered under `id`, then the clone
// of that id; an unknown id is no failure. Entries stay: each owner removes
// its own when it ends.
std::expected<void, std::string> request_cancel(state::Native& native, const std::string& id);

}  // namespace quorvane_lib::providers
