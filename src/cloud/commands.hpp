#pragma once
// The cloud area's native commands, as it registers them with the dispatcher.

#include <vector>

#include "base/clock.hpp"
#include "cloud/commit.hpp"
#include "command/command.hpp"

namespace quorvane_lib::cloud {

// In any order; the dispatcher orders the table by its manifest.
std::vector<command::Command> commands();

// The same commands with the clock the commit series' deadline is read by.
std::vector<command::Command> commands_on_clock(Clock now);

}  // namespace quorvane_lib::cloud
