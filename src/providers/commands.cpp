// The model commands: `models_list`, `provider_test` and `llm_stream`.

#include "credentials/secret.hpp"
#include "lib/commands.hpp"
#include "providers/catalog.hpp"
#include "providers/stream.hpp"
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

asio::awaitable<Result> llm_stream(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  QV_CO_TRY(id, call->text("id"));
  QV_CO_TRY(provider, call->text("provider"));
  QV_CO_TRY(model, call->text("model"));
  QV_CO_TRY(messages, call->any("messages"));
  QV_CO_TRY(tools, call->any("tools"));
  QV_CO_TRY(on_data, call->channel("onData"));
  QV_CO_TRY(access, catalog_access(*call, std::move(*native)));
  providers::ChatRequest request{std::move(*id), std::move(*provider), std::move(*model), std::move(*messages),
                                 std::move(*tools)};
  providers::EventSink send = [channel = std::move(*on_data)](nlohmann::ordered_json event) {
    return channel->send(std::move(event));
  };
  providers::StreamServices services{*access->native, *access->secrets, call->context.runtime.blocking()};
  co_return co_await providers::llm_stream(services, std::move(request), std::move(send));
}

}  // namespace quorvane_lib::lib::commands
