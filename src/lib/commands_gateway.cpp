// The tool gateway's commands, and the program's tool runners behind it.

#include "lib/gateway_tools.hpp"

#include "base/try.hpp"
#include "command/call.hpp"
#include "process/runner.hpp"
#include "workspace/tools.hpp"

namespace quorvane_lib::lib {

namespace {

using command::Call;
using command::Result;

std::unexpected<std::string> not_available() {
  return std::unexpected(std::string(command::not_available_text));
}

}  // namespace

workspace::ToolRunners gateway_tools(base::Runtime& runtime) {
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
  runners.git = [](state::Native&, std::string_view, const nlohmann::json&) -> asio::awaitable<workspace::ToolAnswer> {
    co_return not_available();
  };
  runners.push_context = [](state::Native&) -> asio::awaitable<std::expected<workspace::PushContext, std::string>> {
    co_return not_available();
  };
  runners.feature_branch = [](std::string_view) { return false; };
  runners.push_granted = [](state::Native&, std::string_view) -> std::expected<bool, std::string> {
    return not_available();
  };
  return runners;
}

namespace {

asio::awaitable<Result> tool_prepare(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  QV_CO_TRY(tool, call->text("tool"));
  QV_CO_TRY(args, call->any("args"));
  QV_CO_TRY(agent_id, call->text("agentId"));
  const auto runners = gateway_tools(call->context.runtime);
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
  const auto runners = gateway_tools(call->context.runtime);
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
