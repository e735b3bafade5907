#pragma once
// The areas that carry out the gateway's tools in this program.

#include "lib/runtime.hpp"
#include "workspace/gateway.hpp"

namespace quorvane_lib::lib {

// The program's tool runners: the file tools (on `runtime`'s blocking pool),
// the command runner, and Git (not part of this build yet: its tools and
// push rules answer the not-available text).
workspace::ToolRunners gateway_tools(runtime::Runtime& runtime);

}  // namespace quorvane_lib::lib
