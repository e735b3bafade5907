#pragma once
// The tool gateway: the one door through which every operation on a local
// workspace passes, whether an agent or the user asked for it. An operation
// is prepared (checked, judged by the approval policy, registered as a
// Pending), decided by the user where the policy asks for it, and executed
// once: the execution takes the Pending out of the table before anything
// else, so nothing runs twice and nothing runs unapproved.
//
// It sits above the areas that carry out the tools and calls them itself:
// the file tools (workspace), the command runner (process), and Git's tools
// and push rules (git).

#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command/command.hpp"
#include "git/push.hpp"
#include "state/native.hpp"

namespace quorvane_lib::gateway {

inline constexpr std::size_t max_pending = 65;

inline constexpr std::string_view unknown_tool_text = "Unknown tool or invalid arguments.";
inline constexpr std::string_view not_feature_branch_text =
    "Create or switch to a quorvane/ feature branch before pushing.";
inline constexpr std::string_view too_many_pending_text = "Too many pending operations.";
inline constexpr std::string_view approval_expired_text = "Approval expired";
inline constexpr std::string_view unknown_operation_text = "Unknown or consumed operation";
inline constexpr std::string_view approval_required_text = "User approval required.";
inline constexpr std::string_view workspace_changed_text = "Workspace changed. Prepare the operation again.";

using ToolAnswer = std::expected<nlohmann::json, std::string>;
// A prepared operation's record, its members in their declared order.
using PreparedAnswer = std::expected<nlohmann::ordered_json, std::string>;

// What the gateway asks of Git. The program's set is the git area's own
// functions (`git_tools`); tests of the gateway's own rules (the push rule,
// the claim, the locks) pass stand-ins, so they need no repository with a
// GitHub origin and no stored grant.
struct GitTools {
  // A Git tool; the bot identity of a commit as the bot and of a push comes
  // from `context`'s hooks.
  std::function<asio::awaitable<ToolAnswer>(command::Context& context, state::Native&, std::string_view tool,
                                            const nlohmann::json& args)>
      operation;
  std::function<asio::awaitable<std::expected<git::PushContext, std::string>>(state::Native&)> push_context;
  std::function<bool(std::string_view branch)> feature_branch;
  std::function<std::expected<bool, std::string>(state::Native&, std::string_view remote)> push_granted;
};

const GitTools& git_tools();

// Validates one operation, decides whether it needs the user's approval and
// registers it; answers its JSON form.
asio::awaitable<PreparedAnswer> tool_prepare(state::Native& native, std::string tool, nlohmann::json args,
                                             std::string agent_id, const GitTools& git = git_tools());

// Records the user's answer: approving marks the operation approved,
// denying forgets it.
std::expected<void, std::string> tool_decide(state::Native& native, std::string_view id, bool approved);

// Claims the operation and runs it, answering the tool's result: file tools
// on `context`'s blocking pool under the file-tool lock, commands with their
// output events sent to `context`'s shell.
asio::awaitable<ToolAnswer> tool_execute(command::Context& context, state::Native& native, std::string id,
                                         const GitTools& git = git_tools());

}  // namespace quorvane_lib::gateway
