// The loopback browser sign-in's commands.

#include "github_oauth/commands.hpp"

#include "command/call.hpp"
#include "github/sign_out.hpp"
#include "github/token.hpp"
#include "github_oauth/cancel.hpp"
#include "github_oauth/connect.hpp"
#include "state/native.hpp"

namespace quorvane_lib::github_oauth {

namespace {

// Answers JSON null whether or not a sign-in was open, so a second cancel is no error.
command::Result cancel(command::Call& call) {
  QV_TRY(native, call.state());
  github_oauth_cancel(**native);
  return nullptr;
}

// The coroutine holds its own share of `call`, so the context it reads and passes on outlives the
// waits.
asio::awaitable<command::Result> connect(std::shared_ptr<command::Call> call) {
  QV_CO_TRY(native, call->state());
  QV_CO_TRY(session_only, call->boolean("sessionOnly"));
  // Checked before the flow starts, so no browser opens for tokens that could not be stored.
  if (!call->context.secrets) co_return std::unexpected(std::string(command::no_secret_store_text));
  // Every sign-in replaces the account, so no push grant outlives the one
  // that made it.
  StoreTokens store = [&state = **native, &secrets = *call->context.secrets,
                       session = *session_only](const nlohmann::json& reply) -> std::expected<void, std::string> {
    // The default source is a sign-in, so a reply without a refresh token removes the stored one.
    // A failed save returns here and leaves the push grants as they were.
    QV_TRY_VOID(github::save_tokens(state, secrets, reply, session));
    return github::clear_push_grants(state);
  };
  auto flow = github_oauth_connect(**native, call->context.shell, std::move(store));
  co_return co_await std::move(flow);
}

}  // namespace

// The argument name declared here has to match the one `connect` reads.
std::vector<command::Command> commands() {
  using namespace command;
  return {
      sync("github_oauth_cancel", cancel),
      async("github_oauth_connect", connect, {arg::boolean("sessionOnly")}),
  };
}

}  // namespace quorvane_lib::github_oauth
