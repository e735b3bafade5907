#pragma once

#include <expected>
#include <string>

#include "state/native.hpp"

namespace quorvane_lib::providers {

// Cancels the chat request or command registered under `id`, then the clone
// of that id; an unknown id is no failure. Entries stay: each owner removes
// its own when it ends.
std::expected<void, std::string> request_cancel(state::Native& native, const std::string& id);

}  // namespace quorvane_lib::providers
