// The terminal's commands as the dispatcher calls them. All four answer at
// once on the delivering thread; none of them waits for a shell.

#include "lib/commands.hpp"
#include "process/terminal.hpp"

namespace quorvane_lib::lib::commands {

namespace {

Result done(const std::expected<void, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return nullptr;
}

}  // namespace

Result terminal_start(Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(id, call.text("id"));
  QV_TRY(cols, call.u16("cols"));
  QV_TRY(rows, call.u16("rows"));
  return done(process::terminal_start(call.context.shell.emit, **native, *id, *cols, *rows,
                                      process::Environment::current()));
}

Result terminal_write(Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(id, call.text("id"));
  QV_TRY(data, call.text("data"));
  return done(process::terminal_write(**native, *id, std::move(*data)));
}

Result terminal_resize(Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(id, call.text("id"));
  QV_TRY(cols, call.u16("cols"));
  QV_TRY(rows, call.u16("rows"));
  return done(process::terminal_resize(**native, *id, *cols, *rows));
}

Result terminal_close(Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(id, call.text("id"));
  return done(process::terminal_close(**native, *id));
}

}  // namespace quorvane_lib::lib::commands
