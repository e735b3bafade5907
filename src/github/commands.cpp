// GitHub's commands: repositories, items, pull requests, cloning, the
// device-flow sign-in, the service configuration and the sign-out.

#include "github/commands.hpp"

#include "command/call.hpp"
#include "github/sign_out.hpp"

namespace quorvane_lib::github {

namespace {

asio::awaitable<command::Result> sign_out_command(std::shared_ptr<command::Call> call) {
  QV_CO_TRY(native, call->state());
  if (!call->context.secrets) co_return std::unexpected(std::string(command::no_secret_store_text));
  co_return co_await github_sign_out(**native, *call->context.secrets, call->context.runtime.blocking(),
                                     call->context.hooks.forget_cloud_series);
}

}  // namespace

std::vector<command::Command> commands() {
  using namespace command;
  using enum ArgKind;
  return {
      not_built("github_create_pr", Mode::async,
                {{text, "repo"}, {text, "title"}, {text, "body"}, {text, "head"}, {text, "base"}}),
      not_built("github_clone", Mode::async, {{text, "id"}, {text, "repo"}, {optional_boolean, "managed"}}),
      not_built("github_items", Mode::async, {{text, "repo"}, {text, "kind"}}),
      async("github_sign_out", sign_out_command),
      not_built("github_profile", Mode::async),
      not_built("github_repositories", Mode::async),
      not_built("github_device_poll", Mode::async),
      not_built("github_service_config", Mode::async),
      not_built("github_device_start", Mode::async, {{optional_boolean, "sessionOnly"}}),
  };
}

}  // namespace quorvane_lib::github
