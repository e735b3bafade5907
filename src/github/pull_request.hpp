#pragma once
// Draft pull requests: one REST call as the signed-in user that opens a
// draft from a feature branch already pushed, after the user confirmed it
// in a native dialog. Nothing here pushes, creates a branch or merges.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "credentials/secret.hpp"
#include "platform/shell.hpp"
#include "state/native.hpp"

namespace quorvane_lib::github {

inline constexpr std::string_view pr_not_allowed_text =
    "Pull request requires an authorized feature branch and push permission.";
inline constexpr std::string_view pr_invalid_text = "Invalid pull request description.";
inline constexpr std::string_view pr_cancelled_text = "Pull request cancelled.";
inline constexpr std::string_view pr_request_failed_text = "GitHub request failed.";
inline constexpr std::string_view pr_confirm_title = "Publish draft pull request";
inline constexpr std::string_view pr_confirm_message =
    "Create this draft pull request on GitHub? Your code will be visible to repository collaborators.";

// Sizes in bytes of UTF-8.
inline constexpr std::size_t pr_title_max = 250;
inline constexpr std::size_t pr_body_max = 60'000;

struct PullRequest {
  std::string repo;  // "owner/name"
  std::string title;
  std::string body;
  std::string head;  // the branch to merge from
  std::string base;  // the branch to merge into
};

// "GitHub rejected the pull request: HTTP {status}. Push the feature branch first."
std::string pr_rejected_text(std::uint16_t status);

// Whether the listed repository record lets `head` be proposed into `base`:
// a feature branch, not the base itself, and push permission.
bool pr_allowed(const nlohmann::json& record, std::string_view head, std::string_view base);

// Whether title and description fit.
bool pr_described(std::string_view title, std::string_view body);

// The body GitHub is sent (keys in byte order; always a draft).
nlohmann::json pr_request_body(const PullRequest& request);

// {"html_url", "number"} copied from GitHub's reply, each null when absent.
nlohmann::json pr_reply(const nlohmann::json& reply);

// The command github_create_pr: checks, the confirmation, then the POST.
asio::awaitable<std::expected<nlohmann::json, std::string>> create_pull_request(state::Native& native,
                                                                                credentials::SecretStore& secrets,
                                                                                const platform::Shell& shell,
                                                                                PullRequest request);

}  // namespace quorvane_lib::github
