#include "gateway/gateway.hpp"

#include <filesystem>
#include <utility>

#include "base/random.hpp"
#include "base/runtime.hpp"
#include "base/try.hpp"
#include "gateway/policy.hpp"
#include "git/operation.hpp"
#include "process/runner.hpp"
#include "state/settings.hpp"
#include "workspace/tools.hpp"

namespace quorvane_lib::gateway {

namespace {

using base::fail;

// The push rule: an agent's push to a destination the user granted runs
// unasked; the user's own push, and any other, asks. Whatever arguments the
// caller sent are replaced by what the repository says.
struct PushArguments {
  nlohmann::json args;
  bool automatic = false;
};

asio::awaitable<std::expected<PushArguments, std::string>> push_arguments(state::Native& native, const GitTools& git,
                                                                          std::string_view agent_id) {
  QV_CO_TRY(context, co_await git.push_context(native));
  if (!git.feature_branch(context->branch)) co_return fail(not_feature_branch_text);
  bool automatic = false;
  if (agent_id != "user") {
    QV_CO_TRY(granted, git.push_granted(native, context->remote));
    automatic = *granted;
  }
  nlohmann::json args = nlohmann::json::object();
  args["automatic"] = automatic;
  args["branch"] = std::move(context->branch);
  args["remote"] = std::move(context->remote);
  co_return PushArguments{std::move(args), automatic};
}

// Takes the operation out of the table: the one step that decides which of
// two executions of one id runs it.
std::expected<state::Pending, std::string> claim(state::Native& native, const std::string& id) {
  QV_TRY(table, native.pending.lock());
  auto node = (*table)->extract(id);
  if (node.empty()) return fail(unknown_operation_text);
  return std::move(node.mapped());
}

// The current root, which must still be the one the operation was prepared
// (and approved) in.
std::expected<std::filesystem::path, std::string> same_workspace(state::Native& native, const state::Pending& pending) {
  QV_TRY(root, native.workspace());
  if (*root != pending.workspace) return fail(workspace_changed_text);
  return std::move(*root);
}

asio::awaitable<ToolAnswer> run_file_tool(base::Runtime& runtime, state::Native& native,
                                          const state::Pending& pending) {
  QV_CO_TRY(guard, co_await native.tool_lock.lock());
  // The wait for the lock may have outlasted a workspace switch: an approved
  // write must land in the project it was approved for or nowhere.
  QV_CO_TRY(root, same_workspace(native, pending));
  // Blocking file and database work: on the blocking pool, the coroutine
  // (and the file-tool lock) waiting for it.
  auto run = [&] { return workspace::file_tool(native, *root, pending.tool, pending.args); };
  co_return co_await base::on_blocking(runtime.blocking(), std::move(run));
}

asio::awaitable<ToolAnswer> run_command(const platform::Shell& shell, state::Native& native, std::filesystem::path root,
                                        const state::Pending& pending) {
  process::EventSink emit = [&shell](std::string_view event, nlohmann::json payload) {
    if (shell.emit) shell.emit(event, std::move(payload));
  };
  // Named: g++ 12 may destroy a co_await expression's temporaries twice.
  auto run = process::execute(native, std::move(root), pending.args, std::move(emit));
  co_return co_await std::move(run);
}

}  // namespace

const GitTools& git_tools() {
  // Each returns the area's task unstarted; the caller awaits it while the
  // references it was given are alive.
  static const GitTools tools{
      .operation = [](command::Context& context, state::Native& native, std::string_view tool,
                      const nlohmann::json& args) -> asio::awaitable<ToolAnswer> {
        // Lives in this frame while the operation runs.
        git::BotAccess bot_access;
        if (context.hooks.bot_access) {
          bot_access = [&context](state::Native& shared, std::string_view remote) {
            return context.hooks.bot_access(context, shared, remote);
          };
        }
        auto running = git::operation(native, tool, args, bot_access);
        co_return co_await std::move(running);
      },
      .push_context = [](state::Native& native) -> asio::awaitable<std::expected<git::PushContext, std::string>> {
        auto task = git::push_context(native);
        co_return co_await std::move(task);
      },
      .feature_branch = git::feature_branch,
      .push_granted = git::push_granted,
  };
  return tools;
}

asio::awaitable<PreparedAnswer> tool_prepare(state::Native& native, std::string tool, nlohmann::json args,
                                             std::string agent_id, const GitTools& git) {
  const ToolName* known = find_tool(tool);
  if (!known || !args.is_object()) co_return fail(unknown_tool_text);
  // Loaded for every tool, pushes included, so a broken settings record
  // stops everything alike.
  QV_CO_TRY(settings, native.settings());
  QV_CO_TRY(root, native.workspace());

  bool needs_approval = true;
  if (tool == "git_push") {
    QV_CO_TRY(prepared, co_await push_arguments(native, git, agent_id));
    args = std::move(prepared->args);
    needs_approval = !prepared->automatic;
  } else {
    needs_approval = requires_approval(tool, settings->permission);
  }

  state::Pending pending{
      .id = base::random_uuid(),
      .tool = std::move(tool),
      .args = std::move(args),
      .agent_id = std::move(agent_id),
      .needs_approval = needs_approval,
      .approved = !needs_approval,
      .workspace = std::move(*root),
  };
  // Serialised before it is registered: an operation the page cannot be
  // shown is never stored.
  QV_CO_TRY(answer, pending.serialize());
  {
    QV_CO_TRY(table, native.pending.lock());
    if ((*table)->size() >= max_pending) co_return fail(too_many_pending_text);
    std::string id = pending.id;
    (*table)->emplace(std::move(id), std::move(pending));
  }
  co_return std::move(*answer);
}

std::expected<void, std::string> tool_decide(state::Native& native, std::string_view id, bool approved) {
  QV_TRY(table, native.pending.lock());
  const std::string key(id);
  if (!approved) {
    (*table)->erase(key);
    return {};
  }
  auto found = (*table)->find(key);
  if (found == (*table)->end()) return fail(approval_expired_text);
  found->second.approved = true;
  return {};
}

asio::awaitable<ToolAnswer> tool_execute(command::Context& context, state::Native& native, std::string id,
                                         const GitTools& git) {
  // From here on the operation is consumed whatever happens next.
  QV_CO_TRY(pending, claim(native, id));
  if (!pending->approved) co_return fail(approval_required_text);
  QV_CO_TRY(root, same_workspace(native, *pending));

  const ToolName* known = find_tool(pending->tool);
  if (!known) co_return fail(unknown_tool_text);
  switch (known->kind) {
    case ToolKind::file: co_return co_await run_file_tool(context.runtime, native, *pending);
    case ToolKind::command: co_return co_await run_command(context.shell, native, std::move(*root), *pending);
    case ToolKind::git: co_return co_await git.operation(context, native, pending->tool, pending->args);
  }
  co_return fail(unknown_tool_text);
}

}  // namespace quorvane_lib::gateway
