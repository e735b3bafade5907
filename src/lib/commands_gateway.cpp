// The tool gateway's commands, and the program's tool runners behind it.

#include "lib/commands.hpp"
#include "lib/gateway_tools.hpp"
#include "process/runner.hpp"

namespace quorvane_lib::lib {

namespace {

std::unexpected<std::string> not_available() { return std::unexpected(std::string(not_available_text)); }

workspace::ToolRunners make_gateway_tools() {
  workspace::ToolRunners runners;
  runners.file = [](state::Native&, const std::filesystem::path&, std::string_view, const nlohmann::json&,
                    std::string_view) -> asio::awaitable<workspace::ToolAnswer> { co_return not_available(); };
  runners.command = [](state::Native& native, const std::filesystem::path& root, const nlohmann::json& args,
                       workspace::EventSink emit) -> asio::awaitable<workspace::ToolAnswer> {
    co_return co_await process::execute(native, root, args, std::move(emit));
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

}  // namespace

const workspace::ToolRunners& gateway_tools() {
  static const workspace::ToolRunners runners = make_gateway_tools();
  return runners;
}

namespace commands {

asio::awaitable<Result> tool_prepare(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  QV_CO_TRY(tool, call->text("tool"));
  QV_CO_TRY(args, call->any("args"));
  QV_CO_TRY(agent_id, call->text("agentId"));
  QV_CO_TRY(pending, co_await workspace::tool_prepare(**native, gateway_tools(), std::move(*tool), std::move(*args),
                                                      std::move(*agent_id)));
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
  // The state is held by this call for as long as the tool runs.
  auto held = *native;
  QV_CO_TRY(answer, co_await workspace::tool_execute(*held, gateway_tools(), call->context.shell, std::move(*id)));
  co_return std::move(*answer);
}

}  // namespace commands

}  // namespace quorvane_lib::lib
