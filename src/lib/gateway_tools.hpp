#pragma once
// The areas that carry out the gateway's tools in this program.

#include <vector>

#include "base/runtime.hpp"
#include "command/command.hpp"
#include "workspace/gateway.hpp"

namespace quorvane_lib::lib {

// The program's tool runners: the file tools (on `runtime`'s blocking pool),
// the command runner, and Git (not part of this build yet: its tools and
// push rules answer the not-available text).
workspace::ToolRunners gateway_tools(base::Runtime& runtime);

// The gateway's commands (tool_prepare, tool_decide, tool_execute): they live
// here because their runners reach process (and later git), which workspace
// may not include.
std::vector<command::Command> gateway_commands();

}  // namespace quorvane_lib::lib
