// The credential commands: API keys and GitHub tokens in the system keyring
// or, for this session only, in memory.

#include "credentials/commands.hpp"
#include "credentials/secret.hpp"
#include "lib/commands.hpp"

namespace quorvane_lib::lib::commands {

namespace {

// Turns a null store pointer into an error that names the command. The commands below ask for the
// store first, so its absence is reported ahead of a bad argument.
std::expected<credentials::SecretStore*, std::string> store_of(const Call& call) {
  if (!call.context.secrets) {
    return std::unexpected("state not managed for command `" + call.name() + "`: no secret store is registered");
  }
  return call.context.secrets;
}

}  // namespace

// Calls the credential code directly, with no pool. The double dereference goes from the expected
// to the pointer, then to the store.
Result credential_storage(Call& call) {
  QV_TRY(store, store_of(call));
  return credentials::credential_storage(**store);
}

asio::awaitable<Result> credential_status(std::shared_ptr<Call> call) {
  QV_CO_TRY(store, store_of(*call));
  co_return co_await credentials::credential_status(**store, call->context.runtime.blocking());
}

asio::awaitable<Result> credential_delete(std::shared_ptr<Call> call) {
  QV_CO_TRY(store, store_of(*call));
  QV_CO_TRY(provider, call->text("provider"));
  co_return co_await credentials::credential_delete(**store, call->context.runtime.blocking(), std::move(*provider));
}

// Arguments are decoded in the order provider, key, sessionOnly. A call wrong in both provider and
// key is therefore answered with the provider's error, before the key is taken out of the call.
asio::awaitable<Result> credential_set(std::shared_ptr<Call> call) {
  QV_CO_TRY(store, store_of(*call));
  QV_CO_TRY(provider, call->text("provider"));
  QV_CO_TRY(key, call->take_secret_text("key"));
  QV_CO_TRY(session_only, call->optional_boolean("sessionOnly"));
  co_return co_await credentials::credential_set(**store, call->context.runtime.blocking(), std::move(*provider),
                                                 std::move(*key), *session_only);
}

}  // namespace quorvane_lib::lib::commands
