// The tool gateway's commands: preparing, deciding and executing a tool
// operation.

#include "gateway/commands.hpp"

#include "base/try.hpp"
#include "command/call.hpp"
#include "gateway/gateway.hpp"

namespace quorvane_lib::gateway {

namespace {

using command::Call;
using command::Result;

// Arguments are fetched one by one, and the first that fails ends the command with its error
// before tool_prepare starts.
asio::awaitable<Result> prepare_command(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  QV_CO_TRY(tool, call->text("tool"));
  QV_CO_TRY(args, call->any("args"));
  QV_CO_TRY(agent_id, call->text("agentId"));
  auto prepare = tool_prepare(**native, std::move(*tool), std::move(*args), std::move(*agent_id));
  QV_CO_TRY(pending, co_await std::move(prepare));
  co_return std::move(*pending);
}

Result decide_command(Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(id, call.text("id"));
  QV_TRY(approved, call.boolean("approved"));
  // Denying an id that is not in the table succeeds, since tool_decide erases without looking;
  // approving one fails with "Approval expired". Both successful answers are null.
  QV_TRY(decided, tool_decide(**native, *id, *approved));
  (void)decided;
  return nullptr;
}

// Holding the Call by shared_ptr keeps its context alive while this coroutine is suspended, as
// tool_execute takes that context by reference.
asio::awaitable<Result> execute_command(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  QV_CO_TRY(id, call->text("id"));
  auto execute = tool_execute(call->context, **native, std::move(*id));
  QV_CO_TRY(answer, co_await std::move(execute));
  co_return std::move(*answer);
}

}  // namespace

// The argument names listed here have to match the keys the handlers read, such as "agentId" in
// prepare_command.
std::vector<command::Command> commands() {
  using namespace command;
  return {
      sync("tool_decide", decide_command, {arg::text("id"), arg::boolean("approved")}),
      async("tool_execute", execute_command, {arg::text("id")}),
      async("tool_prepare", prepare_command, {arg::text("tool"), arg::any("args"), arg::text("agentId")}),
  };
}

}  // namespace quorvane_lib::gateway
