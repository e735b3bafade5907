#pragma once
// The six Git tools of the agent and the source control panel (git_status,
// git_diff, git_branch, git_checkout, git_commit, git_push), carried out
// once the tool gateway has prepared and, where asked, the user approved
// them. The branch tools and the commit keep to "quorvane/" feature
// branches; the commit commits exactly the listed files.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "git/push.hpp"
#include "git/runner.hpp"
#include "state/native.hpp"

namespace quorvane_lib::git {

inline constexpr std::size_t max_commit_message = 500;

inline constexpr std::string_view unknown_operation_text = "Unknown Git operation";
inline constexpr std::string_view commit_folder_text = "List the individual files to commit, not folders.";
inline constexpr std::string_view commit_nul_text = "Commit message must not contain NUL bytes.";

// Runs the Git tool `tool` with its (prepared) arguments; it reads the
// workspace root and detects the repository itself. `bot_access` gives the
// bot's identity for a commit as the bot and for the push.
asio::awaitable<std::expected<nlohmann::json, std::string>> operation(state::Native& native, std::string_view tool,
                                                                      const nlohmann::json& args,
                                                                      const BotAccess& bot_access,
                                                                      RunSetting setting = {});

// The body of git_diff in `root`.
asio::awaitable<std::expected<nlohmann::json, std::string>> diff(state::Native& native, std::filesystem::path root,
                                                                 RunSetting setting = {});

// Whether `path` may be committed: the path rules accept it and it names no
// folder.
std::expected<void, std::string> commit_path(const std::filesystem::path& root, std::string_view path);

}  // namespace quorvane_lib::git
