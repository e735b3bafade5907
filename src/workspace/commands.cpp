// The workspace's commands: opening a folder, its files and checkpoints, and
// the agent's tool operations.

#include "workspace/commands.hpp"

#include "command/call.hpp"
#include "workspace/checkpoints.hpp"
#include "workspace/current.hpp"
#include "workspace/files.hpp"
#include "workspace/root.hpp"

namespace quorvane_lib::workspace {

namespace {

using command::Call;
using command::Result;

Result current_command(Call& call) {
  QV_TRY(native, call.state());
  // The exchange reads and clears the flag in one step, so of several calls only the one that
  // finds it set sends the notice.
  if ((*native)->root_not_reopened.exchange(false) && call.context.shell.emit) {
    call.context.shell.emit(not_reopened_event, nlohmann::json{{"message", not_reopened_text}});
  }
  return workspace_current(**native);
}

// The path goes on as given: file_read looks up the current root and read() checks the path
// against it, so this fails when no workspace is open.
Result file_read_command(Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(path, call.text("path"));
  return file_read(**native, *path);
}

// Uses the default explorer listing, so a folder that fails partway gives an error, not a partial
// list.
Result directory_list_command(Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(path, call.text("path"));
  return directory_list(**native, *path);
}

Result checkpoints_list_command(Call& call) {
  QV_TRY(native, call.state());
  return checkpoints_list(**native);
}

Result open_clone_command(Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(path, call.text("path"));
  QV_TRY(opened, workspace_open_clone(**native, *path));
  return *opened;
}

// Taking the shared_ptr by value keeps the Call alive in the coroutine frame while workspace_open
// is suspended.
asio::awaitable<Result> open_command(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  QV_CO_TRY(new_name, call->optional_text("newName"));
  std::optional<std::filesystem::path> home = home_folder();
  QV_CO_TRY(opened, co_await workspace_open(call->context.shell, **native, std::move(*new_name), std::move(home)));
  // An open that succeeds without a result answers JSON null, not an error.
  if (!*opened) co_return nullptr;
  co_return **opened;
}

}  // namespace

// Each argument name here must match the one its handler reads, such as "newName" in open_command.
std::vector<command::Command> commands() {
  using namespace command;
  return {
      sync("file_read", file_read_command, {arg::text("path")}),
      sync("directory_list", directory_list_command, {arg::text("path")}),
      sync("checkpoints_list", checkpoints_list_command),
      sync("workspace_current", current_command),
      sync("workspace_open_clone", open_clone_command, {arg::text("path")}),
      async("workspace_open", open_command, {arg::optional_text("newName")}),
  };
}

}  // namespace quorvane_lib::workspace
