#pragma once

#include <expected>
#include <string>

#include "state/native.hpp"

namespace quorvane_lib::process {

// Cancels every chat request and running command, then forgets every
// prepared operation. Clones and terminals are not touched.
std::expected<void, std::string> cancel_all(state::Native& native);

}  // namespace quorvane_lib::process
