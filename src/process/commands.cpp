// Process execution's commands: the terminals and stopping everything.

#include "process/commands.hpp"

#include "command/call.hpp"
#include "process/cancel_all.hpp"

namespace quorvane_lib::process {

namespace {

command::Result cancel_all_command(command::Call& call) {
  QV_TRY(native, call.state());
  QV_TRY_VOID(cancel_all(**native));
  return nullptr;
}

}  // namespace

std::vector<command::Command> commands() {
  using namespace command;
  using enum ArgKind;
  return {
      not_built("terminal_close", Mode::sync, {{text, "id"}}),
      not_built("terminal_resize", Mode::sync, {{text, "id"}, {u16, "cols"}, {u16, "rows"}}),
      not_built("terminal_write", Mode::sync, {{text, "id"}, {text, "data"}}),
      not_built("terminal_start", Mode::sync, {{text, "id"}, {u16, "cols"}, {u16, "rows"}}),
      sync("cancel_all", cancel_all_command),
  };
}

}  // namespace quorvane_lib::process
