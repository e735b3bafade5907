// The model services' commands: the catalogue, the connection test, the
// streamed chat request and its cancellation.

#include "providers/commands.hpp"

#include "command/call.hpp"
#include "credentials/secret.hpp"
#include "providers/catalog.hpp"
#include "providers/requests.hpp"
#include "providers/stream.hpp"
#include "state/native.hpp"

namespace quorvane_lib::providers {

namespace {

// Answers null once request_cancel succeeds; a missing state, an unreadable id or a failed cancel
// becomes the command's error instead. It runs synchronously, so the cancel does not wait on a
// coroutine.
command::Result request_cancel_command(command::Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(id, call.text("id"));
  QV_TRY_VOID(request_cancel(**native, *id));
  return nullptr;
}

// What a catalogue or stream command borrows while it runs. The secret store is a plain pointer
// taken from the call's context and is not owned here.
struct CatalogAccess {
  std::shared_ptr<state::Native> native;  // keeps the client alive for the call
  credentials::SecretStore* secrets = nullptr;
};

// Checks both services up front, so the commands can dereference the client and the store without
// testing them again. The store is tested first, so a call lacking both reports the store. The
// caller's pointer to the state is moved into the result.
std::expected<CatalogAccess, std::string> catalog_access(const command::Call& call,
                                                         std::shared_ptr<state::Native> native) {
  if (!call.context.secrets) {
    return std::unexpected("state not managed for command `" + call.name() + "`: no secret store is registered");
  }
  if (!native->client) {
    return std::unexpected("state not managed for command `" + call.name() + "`: no HTTP client is built");
  }
  return CatalogAccess{std::move(native), call.context.secrets};
}

// Takes the call by shared pointer, which the coroutine frame holds across each suspension, so the
// context and its blocking pool stay reachable.
asio::awaitable<command::Result> provider_test_command(std::shared_ptr<command::Call> call) {
  QV_CO_TRY(native, call->state());
  QV_CO_TRY(provider, call->text("provider"));
  QV_CO_TRY(access, catalog_access(*call, std::move(*native)));
  // The client and the store go in by reference; `access` lives in this frame until the awaited
  // work has finished.
  co_return co_await provider_test(std::move(*provider), *access->native->client, *access->secrets,
                                   call->context.runtime.blocking());
}

asio::awaitable<command::Result> models_list_command(std::shared_ptr<command::Call> call) {
  QV_CO_TRY(native, call->state());
  QV_CO_TRY(provider, call->text("provider"));
  QV_CO_TRY(access, catalog_access(*call, std::move(*native)));
  auto records = co_await models_list(std::move(*provider), *access->native->client, *access->secrets,
                                      call->context.runtime.blocking());
  // The JSON records are not returned as they come: the error and the value are each moved into
  // the command's own result type.
  if (!records) co_return std::unexpected(std::move(records).error());
  co_return command::Answer(std::move(*records));
}

asio::awaitable<command::Result> llm_stream_command(std::shared_ptr<command::Call> call) {
  QV_CO_TRY(native, call->state());
  QV_CO_TRY(id, call->text("id"));
  QV_CO_TRY(provider, call->text("provider"));
  QV_CO_TRY(model, call->text("model"));
  QV_CO_TRY(messages, call->any("messages"));
  QV_CO_TRY(tools, call->any("tools"));
  QV_CO_TRY(on_data, call->channel("onData"));
  // Comes after the argument reads because it empties `native`; from here on the state is reached
  // through `access`.
  QV_CO_TRY(access, catalog_access(*call, std::move(*native)));
  ChatRequest request{std::move(*id), std::move(*provider), std::move(*model), std::move(*messages), std::move(*tools)};
  // The sink owns the channel and passes the outcome of each send back to the streaming code.
  EventSink send = [channel = std::move(*on_data)](command::Answer event) { return channel->send(std::move(event)); };
  StreamServices services{*access->native, *access->secrets, call->context.runtime.blocking()};
  co_return co_await llm_stream(services, std::move(request), std::move(send));
}

}  // namespace

// The argument names listed here are the same strings the handlers look up, such as "onData", so a
// rename has to be made in both places.
std::vector<command::Command> commands() {
  using namespace command;
  return {
      sync("request_cancel", request_cancel_command, {arg::text("id")}),
      async("llm_stream", llm_stream_command,
            {arg::text("id"), arg::text("provider"), arg::text("model"), arg::any("messages"), arg::any("tools"),
             arg::channel("onData")}),
      async("provider_test", provider_test_command, {arg::text("provider")}),
      async("models_list", models_list_command, {arg::text("provider")}),
  };
}

}  // namespace quorvane_lib::providers
