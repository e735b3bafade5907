#pragma once
// The push rules: which branches the agent may create, commit to and push,
// the one remote a push may go to (the repository's GitHub origin in its
// normal HTTPS form), the user's grants of automatic pushes per workspace,
// and the push itself, as the GitHub App bot and never forced.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/secret_string.hpp"
#include "command/command.hpp"
#include "git/runner.hpp"
#include "state/native.hpp"

namespace quorvane_lib::git {

inline constexpr std::string_view branch_prefix = "quorvane/";
inline constexpr std::size_t max_branch_bytes = 119;
inline constexpr std::string_view grant_prefix = "git_push_grant:";

inline constexpr std::string_view no_origin_text =
    "Set this repository's origin to your GitHub repository before pushing.";
inline constexpr std::string_view several_destinations_text = "Choose a single GitHub push destination for origin.";
inline constexpr std::string_view unusable_origin_text =
    "Push requires a GitHub HTTPS or SSH origin without embedded credentials.";
inline constexpr std::string_view push_changed_text =
    "Push destination or branch changed. Review and prepare the push again.";
inline constexpr std::string_view grant_revoked_text = "Automatic push permission was revoked. Review this push again.";
inline constexpr std::string_view rewritten_text =
    "Git rewrites this push destination. Remove the URL rewrite before pushing.";
inline constexpr std::string_view push_workspace_changed_text =
    "Workspace changed while authorizing the push. Review it again.";
inline constexpr std::string_view push_failed_text =
    "GitHub push failed. Check the GitHub App's repository write permission, network access, and whether the remote "
    "branch has newer commits.";
inline constexpr std::string_view pushed_text = "Feature branch pushed to GitHub.";
inline constexpr std::string_view destination_changed_text =
    "GitHub destination changed. Review the repository and try again.";
inline constexpr std::string_view grant_workspace_changed_text = "Workspace changed. Review its push permission again.";
inline constexpr std::string_view connect_github_text = "Connect GitHub first.";

// Where a push of the current branch would go.
struct PushContext {
  std::string remote;  // the GitHub origin as one canonical address
  std::string branch;  // empty on a detached HEAD
};

// The bot identity for a remote, the context of the call already bound.
using BotAccess = std::function<asio::awaitable<std::expected<command::BotIdentity, std::string>>(
    state::Native&, std::string_view remote)>;
using UserToken = std::function<asio::awaitable<std::expected<base::SecretString, std::string>>()>;

// Whether the agent may push (and create, switch to, commit to) `name`.
bool feature_branch(std::string_view name);

// The normal form "https://<host>/<owner>/<name>.git" of an origin address in
// one of the three accepted forms, or none.
std::optional<std::string> github_remote(std::string_view url);

// The key of the grant row of a workspace.
std::string grant_key(const std::filesystem::path& root);

// The current workspace's push destination and branch, or why there is none.
// The destination is the origin as its configuration writes it, before any
// URL rewrite, which the push itself then refuses.
asio::awaitable<std::expected<PushContext, std::string>> push_context(state::Native& native, RunSetting setting = {});
// The same for the repository at `root`, which the caller has just detected
// and, where it read it on the way, whose current branch it knows.
asio::awaitable<std::expected<PushContext, std::string>> push_context_at(std::filesystem::path root,
                                                                         std::optional<std::string> branch,
                                                                         RunSetting setting = {});

// Whether the current workspace holds a grant for exactly `remote`.
std::expected<bool, std::string> push_granted(state::Native& native, std::string_view remote);

// The prepared push arguments ({automatic, branch, remote}) checked against
// the repository as it is now.
asio::awaitable<std::expected<PushContext, std::string>> validate_push(state::Native& native,
                                                                       const nlohmann::json& prepared,
                                                                       RunSetting setting = {});

// The push of the tool git_push in `root`, the workspace root read when the
// tool started: rechecks, the destination checks (no URL rewrite, nothing
// of the connection set by the repository's own configuration), the bot's
// token, the rechecks again after it, then the push of the branch to the
// same-named branch of the remote URL.
asio::awaitable<std::expected<nlohmann::json, std::string>> push(state::Native& native, std::filesystem::path root,
                                                                 const nlohmann::json& prepared,
                                                                 const BotAccess& bot_access, RunSetting setting = {});

// The command git_push_permission: grants (enabled) or withdraws automatic
// pushes of the current workspace; answers null.
asio::awaitable<std::expected<nlohmann::json, std::string>> git_push_permission(
    state::Native& native, bool enabled, std::optional<std::string> expected_remote, const UserToken& user_token,
    RunSetting setting = {});

// Standard base64 (RFC 4648, section 4) of "x-access-token:" + `token`,
// the push's credentials text.
base::SecretString push_credential(const base::SecretString& token);

}  // namespace quorvane_lib::git
