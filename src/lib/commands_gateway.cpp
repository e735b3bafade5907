// The tool gateway's commands, and the program's tool runners behind it.

#include "lib/gateway_tools.hpp"

#include "base/try.hpp"
#include "command/call.hpp"
#include "git/operation.hpp"
#include "git/push.hpp"
#include "process/runner.hpp"
#include "workspace/tools.hpp"

namespace quorvane_lib::lib {

namespace {

using command::Call;
using command::Result;

}  // namespace

workspace::ToolRunners gateway_tools(command::Context& context) {
  auto& runtime = context.runtime;
  workspace::ToolRunners runners;
  // The file tools are blocking file and database work: they run on the
  // blocking pool, the coroutine (and the file-tool lock) waiting for them.
  runners.file = [&runtime](state::Native& native, const std::filesystem::path& root, std::string_view tool,
                            const nlohmann::json& args,
                            std::string_view agent_id) -> asio::awaitable<workspace::ToolAnswer> {
    auto run = [&] { return workspace::file_tool(native, root, tool, args, agent_id); };
    co_return co_await base::on_blocking(runtime.blocking(), std::move(run));
  };
  runners.command = [](state::Native& native, const std::filesystem::path& root, const nlohmann::json& args,
                       workspace::EventSink emit) -> asio::awaitable<workspace::ToolAnswer> {
    // Named: g++ 12 may destroy a co_await expression's temporaries twice.
    auto run = process::execute(native, root, args, std::move(emit));
    co_return co_await std::move(run);
  };
  // The hooks live as long as the process: the bot identity is read when a
  // commit as the bot or a push asks for it.
  runners.git = [&context](state::Native& native, std::string_view tool, const nlohmann::json& args) {
    return git::operation(native, tool, args, context.hooks.bot_access);
  };
  runners.push_context =
      [](state::Native& native) -> asio::awaitable<std::expected<workspace::PushContext, std::string>> {
    auto task = git::push_context(native);
    QV_CO_TRY(found, co_await std::move(task));
    co_return workspace::PushContext{std::move(found->remote), std::move(found->branch)};
  };
  runners.feature_branch = [](std::string_view branch) { return git::feature_branch(branch); };
  runners.push_granted = [](state::Native& native, std::string_view remote) {
    return git::push_granted(native, remote);
  };
  return runners;
}

namespace {

asio::awaitable<Result> tool_prepare(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  QV_CO_TRY(tool, call->text("tool"));
  QV_CO_TRY(args, call->any("args"));
  QV_CO_TRY(agent_id, call->text("agentId"));
  const auto runners = gateway_tools(call->context);
  auto prepare = workspace::tool_prepare(**native, runners, std::move(*tool), std::move(*args), std::move(*agent_id));
  QV_CO_TRY(pending, co_await std::move(prepare));
  co_return std::move(*pending);
}

Result tool_decide(Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(id, call.text("id"));
  QV_TRY(approved, call.boolean("approved"));
  QV_TRY(decided, workspace::tool_decide(**native, *id, *approved));
  (void)decided;
  return nullptr;
}

asio::awaitable<Result> tool_execute(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  QV_CO_TRY(id, call->text("id"));
  const auto runners = gateway_tools(call->context);
  auto execute = workspace::tool_execute(**native, runners, call->context.shell, std::move(*id));
  QV_CO_TRY(answer, co_await std::move(execute));
  co_return std::move(*answer);
}

}  // namespace

std::vector<command::Command> gateway_commands() {
  using namespace command;
  return {
      sync("tool_decide", tool_decide),
      async("tool_execute", tool_execute),
      async("tool_prepare", tool_prepare),
  };
}

}  // namespace quorvane_lib::lib
