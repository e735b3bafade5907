#pragma once
// The tool gateway: the one door through which every operation on a local
// workspace passes, whether an agent or the user asked for it. An operation
// is prepared (checked, judged by the approval policy, registered as a
// Pending), decided by the user where the policy asks for it, and executed
// once: the execution takes the Pending out of the table before anything
// else, so nothing runs twice and nothing runs unapproved.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "state/native.hpp"

namespace quorvane_lib::workspace {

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
using EventSink = std::function<void(std::string_view event, nlohmann::json payload)>;

// Where a push of the current branch would go.
struct PushContext {
  std::string remote;  // the GitHub origin as one canonical address
  std::string branch;
};

// The areas that carry out the tools, and the push rules preparing a push
// needs. The program's set is built by the composition root
// (`lib::gateway_tools`); tests pass their own.
struct ToolRunners {
  // A file or checkpoint tool in `root`; called while the file-tool lock is
  // held.
  std::function<asio::awaitable<ToolAnswer>(state::Native&, const std::filesystem::path& root, std::string_view tool,
                                            const nlohmann::json& args, std::string_view agent_id)>
      file;
  // execute_command and run_tests in `root`, the workspace the operation was
  // approved for; output events go to `emit`.
  std::function<asio::awaitable<ToolAnswer>(state::Native&, const std::filesystem::path& root,
                                            const nlohmann::json& args, EventSink emit)>
      command;
  // A Git tool, which checks the repository and root again itself.
  std::function<asio::awaitable<ToolAnswer>(state::Native&, std::string_view tool, const nlohmann::json& args)> git;
  std::function<asio::awaitable<std::expected<PushContext, std::string>>(state::Native&)> push_context;
  std::function<bool(std::string_view branch)> feature_branch;
  std::function<std::expected<bool, std::string>(state::Native&, std::string_view remote)> push_granted;
};

// Validates one operation, decides whether it needs the user's approval and
// registers it; answers its JSON form.
asio::awaitable<ToolAnswer> tool_prepare(state::Native& native, const ToolRunners& runners, std::string tool,
                                         nlohmann::json args, std::string agent_id);

// Records the user's answer: approving marks the operation approved,
// denying forgets it.
std::expected<void, std::string> tool_decide(state::Native& native, std::string_view id, bool approved);

// Claims the operation and runs it, answering the tool's result. `shell`
// receives the events a tool emits while it runs.
asio::awaitable<ToolAnswer> tool_execute(state::Native& native, const ToolRunners& runners, const platform::Shell& shell,
                                         std::string id);

}  // namespace quorvane_lib::workspace
