#pragma once
// The areas that carry out the gateway's tools in this program.

#include <vector>

#include "base/runtime.hpp"
#include "command/command.hpp"
#include "workspace/gateway.hpp"

namespace quorvane_lib::lib {

// The program's tool runners: the file tools (on `context`'s blocking pool),
// the command runner, and Git's tools and push rules (the bot identity from
// `context`'s hooks).
workspace::ToolRunners gateway_tools(command::Context& context);

// The gateway's commands (tool_prepare, tool_decide, tool_execute): they live
// here because their runners reach process and git, which workspace may not
// include.
std::vector<command::Command> gateway_commands();

}  // namespace quorvane_lib::lib
