#pragma once
// The tool gateway's native commands, as it registers them with the
// dispatcher.

#include <vector>

#include "command/command.hpp"

namespace quorvane_lib::gateway {

// In any order; the dispatcher orders the table by its manifest.
std::vector<command::Command> commands();

}  // namespace quorvane_lib::gateway
