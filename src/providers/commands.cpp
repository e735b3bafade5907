// The model services' commands: the catalogue, the connection test, the
// streamed chat request and its cancellation.

#include "providers/commands.hpp"

#include "command/call.hpp"
#include "providers/requests.hpp"

namespace quorvane_lib::providers {

namespace {

command::Result request_cancel_command(command::Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(id, call.text("id"));
  QV_TRY_VOID(request_cancel(**native, *id));
  return nullptr;
}

}  // namespace

std::vector<command::Command> commands() {
  using namespace command;
  using enum ArgKind;
  return {
      sync("request_cancel", request_cancel_command),
      not_built("llm_stream", Mode::async,
                {{text, "id"}, {text, "provider"}, {text, "model"}, {any, "messages"}, {any, "tools"},
                 {channel, "onData"}}),
      not_built("provider_test", Mode::async, {{text, "provider"}}),
      not_built("models_list", Mode::async, {{text, "provider"}}),
  };
}

}  // namespace quorvane_lib::providers
