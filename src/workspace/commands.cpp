// The workspace's commands: opening a folder, its files and checkpoints, and
// the agent's tool operations.

#include "workspace/commands.hpp"

#include "command/call.hpp"
#include "workspace/current.hpp"

namespace quorvane_lib::workspace {

namespace {

command::Result current_command(command::Call& call) {
  QV_TRY(native, call.state());
  return workspace_current(**native);
}

}  // namespace

std::vector<command::Command> commands() {
  using namespace command;
  using enum ArgKind;
  return {
      not_built("tool_decide", Mode::sync, {{text, "id"}, {boolean, "approved"}}),
      not_built("tool_execute", Mode::async, {{text, "id"}}),
      not_built("file_read", Mode::sync, {{text, "path"}}),
      not_built("tool_prepare", Mode::async, {{text, "tool"}, {any, "args"}, {text, "agentId"}}),
      not_built("directory_list", Mode::sync, {{text, "path"}}),
      not_built("checkpoints_list", Mode::sync),
      sync("workspace_current", current_command),
      not_built("workspace_open_clone", Mode::sync, {{text, "path"}}),
      not_built("workspace_open", Mode::async, {{optional_text, "newName"}}),
  };
}

}  // namespace quorvane_lib::workspace
