// The catalogue commands: `models_list` and `provider_test`.

#include "credentials/secret.hpp"
#include "lib/commands.hpp"
#include "providers/catalog.hpp"
#include "state/native.hpp"

namespace quorvane_lib::lib::commands {

namespace {

struct CatalogAccess {
  std::shared_ptr<state::Native> native;  // keeps the client alive for the call
  credentials::SecretStore* secrets = nullptr;
};

std::expected<CatalogAccess, std::string> catalog_access(const Call& call, std::shared_ptr<state::Native> native) {
  if (!call.context.secrets) {
    return std::unexpected("state not managed for command `" + call.name() + "`: no secret store is registered");
  }
  if (!native->client) {
    return std::unexpected("state not managed for command `" + call.name() + "`: no HTTP client is built");
  }
  return CatalogAccess{std::move(native), call.context.secrets};
}

}  // namespace

asio::awaitable<Result> provider_test(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  QV_CO_TRY(provider, call->text("provider"));
  QV_CO_TRY(access, catalog_access(*call, std::move(*native)));
  co_return co_await providers::provider_test(std::move(*provider), *access->native->client, *access->secrets,
                                              call->context.runtime.blocking());
}

asio::awaitable<Result> models_list(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  QV_CO_TRY(provider, call->text("provider"));
  QV_CO_TRY(access, catalog_access(*call, std::move(*native)));
  auto records = co_await providers::models_list(std::move(*provider), *access->native->client, *access->secrets,
                                                 call->context.runtime.blocking());
  if (!records) co_return std::unexpected(std::move(records).error());
  co_return Answer(std::move(*records));
}

}  // namespace quorvane_lib::lib::commands
