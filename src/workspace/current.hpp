#pragma once

#include <nlohmann/json.hpp>

#include "state/native.hpp"

namespace quorvane_lib::workspace {

// The current workspace root as text (invalid UTF-8 replaced), or null when
// none is open. Never fails and changes nothing.
nlohmann::json workspace_current(state::Native& native);

}  // namespace quorvane_lib::workspace
