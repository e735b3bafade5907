// Process execution's commands: the terminals and stopping everything.

#include "process/commands.hpp"

#include "command/call.hpp"
#include "process/cancel_all.hpp"
#include "process/terminal.hpp"

namespace quorvane_lib::process {

namespace {

// An error here does not mean that nothing was stopped: `cancel_all` cancels the tokens it
// collected before it locks the pending operations, so when that second lock fails, requests and
// commands are already cancelled.
command::Result cancel_all_command(command::Call& call) {
  QV_TRY(native, call.state());
  QV_TRY_VOID(cancel_all(**native));
  return nullptr;
}

// The terminal commands answer at once on the delivering thread; none
// of them waits for a shell.
command::Result terminal_start_command(command::Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(id, call.text("id"));
  QV_TRY(cols, call.u16("cols"));
  QV_TRY(rows, call.u16("rows"));
  // The environment is read at each start, so a terminal gets the application's variables as they
  // stand at that moment. An argument that cannot be read returns its error earlier, before
  // anything is started.
  QV_TRY_VOID(terminal_start(call.context.shell.emit, **native, *id, *cols, *rows, Environment::current()));
  return nullptr;
}

command::Result terminal_write_command(command::Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(id, call.text("id"));
  QV_TRY(data, call.text("data"));
  // Moved because nothing here needs the text again; `data` must not be read after this line.
  QV_TRY_VOID(terminal_write(**native, *id, std::move(*data)));
  return nullptr;
}

command::Result terminal_resize_command(command::Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(id, call.text("id"));
  QV_TRY(cols, call.u16("cols"));
  QV_TRY(rows, call.u16("rows"));
  QV_TRY_VOID(terminal_resize(**native, *id, *cols, *rows));
  return nullptr;
}

command::Result terminal_taken_command(command::Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(id, call.text("id"));
  QV_TRY(count, call.u32("count"));
  QV_TRY_VOID(terminal_taken(**native, *id, *count));
  return nullptr;
}

command::Result terminal_close_command(command::Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(id, call.text("id"));
  QV_TRY_VOID(terminal_close(**native, *id));
  return nullptr;
}

}  // namespace

// A row repeats the names and types its handler reads, so the two must change together: `cols` is
// `arg::u16` here and `call.u16` in the handlers, `count` is `u32` in both.
std::vector<command::Command> commands() {
  using namespace command;
  return {
      sync("terminal_taken", terminal_taken_command, {arg::text("id"), arg::u32("count")}),
      sync("terminal_close", terminal_close_command, {arg::text("id")}),
      sync("terminal_resize", terminal_resize_command, {arg::text("id"), arg::u16("cols"), arg::u16("rows")}),
      sync("terminal_write", terminal_write_command, {arg::text("id"), arg::text("data")}),
      sync("terminal_start", terminal_start_command, {arg::text("id"), arg::u16("cols"), arg::u16("rows")}),
      sync("cancel_all", cancel_all_command),
  };
}

}  // namespace quorvane_lib::process
