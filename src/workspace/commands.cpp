// The workspace's commands: opening a folder, its files and checkpoints, and
// the agent's tool operations.

#include "workspace/commands.hpp"

#include <cstdlib>

#include "command/call.hpp"
#include "workspace/current.hpp"
#include "workspace/files.hpp"
#include "workspace/root.hpp"

namespace quorvane_lib::workspace {

namespace {

command::Result current_command(command::Call& call) {
  QV_TRY(native, call.state());
  return workspace_current(**native);
}

command::Result file_read_command(command::Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(path, call.text("path"));
  return file_read(**native, *path);
}

command::Result directory_list_command(command::Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(path, call.text("path"));
  return directory_list(**native, *path);
}

command::Result open_clone_command(command::Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(path, call.text("path"));
  QV_TRY(opened, workspace_open_clone(**native, *path));
  return *opened;
}

asio::awaitable<command::Result> open_command(std::shared_ptr<command::Call> call) {
  QV_CO_TRY(native, call->state());
  QV_CO_TRY(new_name, call->optional_text("newName"));
  std::optional<std::filesystem::path> home;
  if (const char* value = std::getenv("HOME")) home = std::filesystem::path(value);
  QV_CO_TRY(opened, co_await workspace_open(call->context.shell, **native, std::move(*new_name), std::move(home)));
  if (!*opened) co_return nullptr;
  co_return **opened;
}

}  // namespace

std::vector<command::Command> commands() {
  using namespace command;
  using enum ArgKind;
  return {
      not_built("tool_decide", Mode::sync, {{text, "id"}, {boolean, "approved"}}),
      not_built("tool_execute", Mode::async, {{text, "id"}}),
      sync("file_read", file_read_command),
      not_built("tool_prepare", Mode::async, {{text, "tool"}, {any, "args"}, {text, "agentId"}}),
      sync("directory_list", directory_list_command),
      not_built("checkpoints_list", Mode::sync),
      sync("workspace_current", current_command),
      sync("workspace_open_clone", open_clone_command),
      async("workspace_open", open_command),
  };
}

}  // namespace quorvane_lib::workspace
