// The workspace's commands as the dispatcher calls them: opening a folder,
// opening a fresh clone, reading one file, listing one folder and listing
// the checkpoints.

#include <cstdlib>

#include "lib/commands.hpp"
#include "workspace/checkpoints.hpp"
#include "workspace/files.hpp"
#include "workspace/root.hpp"

namespace quorvane_lib::lib::commands {

Result file_read(Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(path, call.text("path"));
  return workspace::file_read(**native, *path);
}

Result directory_list(Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(path, call.text("path"));
  return workspace::directory_list(**native, *path);
}

Result checkpoints_list(Call& call) {
  QV_TRY(native, call.state());
  return workspace::checkpoints_list(**native);
}

Result workspace_open_clone(Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(path, call.text("path"));
  QV_TRY(opened, workspace::workspace_open_clone(**native, *path));
  return *opened;
}

asio::awaitable<Result> workspace_open(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  QV_CO_TRY(new_name, call->optional_text("newName"));
  std::optional<std::filesystem::path> home;
  if (const char* value = std::getenv("HOME")) home = std::filesystem::path(value);
  QV_CO_TRY(opened, co_await workspace::workspace_open(call->context.shell, **native, std::move(*new_name),
                                                       std::move(home)));
  if (!*opened) co_return nullptr;
  co_return **opened;
}

}  // namespace quorvane_lib::lib::commands
