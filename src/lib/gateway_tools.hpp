#pragma once
// The areas that carry out the gateway's tools in this program.

#include "workspace/gateway.hpp"

namespace quorvane_lib::lib {

// The program's tool runners: the file tools, the command runner, and Git
// (not part of this build yet: its tools and push rules answer the
// not-available text).
const workspace::ToolRunners& gateway_tools();

}  // namespace quorvane_lib::lib
