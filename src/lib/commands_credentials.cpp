// The credential commands: API keys and GitHub tokens in the system keyring
// or, for this session only, in memory.

#include "lib/commands.hpp"

namespace quorvane_lib::lib::commands {

namespace {
std::unexpected<std::string> not_available() { return std::unexpected(std::string(not_available_text)); }
}  // namespace

Result credential_storage(Call&) { return not_available(); }

asio::awaitable<Result> credential_status(std::shared_ptr<Call>) { co_return not_available(); }

asio::awaitable<Result> credential_delete(std::shared_ptr<Call> call) {
  QV_CO_TRY(provider, call->text("provider"));
  co_return not_available();
}

asio::awaitable<Result> credential_set(std::shared_ptr<Call> call) {
  QV_CO_TRY(provider, call->text("provider"));
  QV_CO_TRY(key, call->text("key"));
  QV_CO_TRY(session_only, call->optional_boolean("sessionOnly"));
  co_return not_available();
}

}  // namespace quorvane_lib::lib::commands
