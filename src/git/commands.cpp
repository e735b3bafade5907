// Git's commands: the repository state and the push permission.

#include "git/commands.hpp"

#include "command/call.hpp"
#include "git/push.hpp"
#include "git/repository.hpp"

namespace quorvane_lib::git {

namespace {

using command::Call;
using command::Result;

// Takes no arguments of its own: the only failures are that of call->state() and whatever
// git_repository_state reports, each passed on as it is.
asio::awaitable<Result> git_repository_state_command(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  auto task = git_repository_state(**native);
  QV_CO_TRY(state, co_await std::move(task));
  co_return std::move(*state);
}

asio::awaitable<Result> git_push_permission_command(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  QV_CO_TRY(enabled, call->boolean("enabled"));
  QV_CO_TRY(expected_remote, call->optional_text("expectedRemote"));
  state::Native& shared = **native;
  command::Context& context = call->context;
  UserToken user_token;
  // Without the hook, user_token stays empty and is passed on that way. With it, the lambda holds
  // references to the context and the shared state, so it must not be called once this call has
  // ended.
  if (context.hooks.github_token) {
    user_token = [&context, &shared] { return context.hooks.github_token(context, shared); };
  }
  RunSetting setting;
  // Only a grant needs the workspace and its guard. With enabled false the default setting goes
  // on, so a missing workspace or a refused configuration does not stop that call here.
  if (*enabled) {
    // One read of the repository's configuration for all of the grant's runs.
    QV_CO_TRY(root, shared.workspace());
    auto guarding = with_guard(*root, std::move(setting));
    QV_CO_TRY(ready, co_await std::move(guarding));
    setting = std::move(*ready);
  }
  auto task = git_push_permission(shared, *enabled, std::move(*expected_remote), user_token, std::move(setting));
  QV_CO_TRY(answer, co_await std::move(task));
  co_return std::move(*answer);
}

}  // namespace

// The argument names listed here must match the strings the handlers read from the call, "enabled"
// and "expectedRemote".
std::vector<command::Command> commands() {
  using namespace command;
  return {
      async("git_push_permission", git_push_permission_command,
            {arg::boolean("enabled"), arg::optional_text("expectedRemote")}),
      async("git_repository_state", git_repository_state_command),
  };
}

}  // namespace quorvane_lib::git
