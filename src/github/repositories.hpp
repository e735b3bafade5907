#pragma once
// The repositories the user made available to the GitHub App (every
// installation's, listed afresh on each call), whether one repository is
// among them, and the three reads built on them: the listing, a
// repository's open issues, open pull requests or recent workflow runs, and
// the signed-in user's profile.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "credentials/secret.hpp"
#include "state/native.hpp"

namespace quorvane_lib::github {

inline constexpr std::string_view invalid_repo_text = "Invalid repository name";
inline constexpr std::string_view not_authorized_text =
    "Repository is not authorized through your GitHub App installation.";
inline constexpr std::string_view invalid_installations_text = "Invalid installations response";
inline constexpr std::string_view installation_id_text = "Installation id missing";
inline constexpr std::string_view invalid_repository_list_text = "Invalid repository list";
inline constexpr std::string_view unknown_view_text = "Unknown GitHub view";
inline constexpr std::string_view account_id_text = "GitHub account ID missing";
inline constexpr std::string_view username_text = "GitHub username missing";

// Pages asked for at most: of installations, and of one installation's
// repositories (100 a page).
inline constexpr std::uint32_t installation_pages = 20;
inline constexpr std::uint32_t repository_pages = 50;

// "owner/name": one "/", the owner not starting with ".", the name not
// ".git" in any case, each part of ASCII letters, digits, "-", "." and "_"
// with at least one letter or digit.
bool valid_repo(std::string_view text);

// A non-negative JSON integer, or none.
std::optional<std::uint64_t> non_negative(const nlohmann::json& value);

// One listed repository: GitHub's keys copied (null when absent, all null
// for an element that is not an object) and the installation it came through.
nlohmann::json repository_record(const nlohmann::json& element, std::uint64_t installation_id);

// Sorted by full_name (stable, bytes) and without the second of two records
// with the same id in a row.
nlohmann::json sorted_unique(nlohmann::json records);

// The path of a view of `repo`: "issues", "pulls" or "checks"; none for any
// other kind.
std::optional<std::string> view_path(std::string_view repo, std::string_view kind);

// Every repository of every installation the user can see, one request at a
// time; any failure ends the whole listing.
asio::awaitable<std::expected<nlohmann::json, std::string>> repositories(state::Native& native,
                                                                         credentials::SecretStore& secrets);

// The listed record of `repo` (letter case counts), or why there is none.
asio::awaitable<std::expected<nlohmann::json, std::string>> authorized(state::Native& native,
                                                                       credentials::SecretStore& secrets,
                                                                       std::string repo);

// The command github_items: GitHub's answer for one view of an authorized
// repository.
asio::awaitable<std::expected<nlohmann::json, std::string>> github_items(state::Native& native,
                                                                         credentials::SecretStore& secrets,
                                                                         std::string repo, std::string kind);

// The command github_profile: {id, login, name} of the signed-in user; a
// name that is not a text is null.
asio::awaitable<std::expected<nlohmann::json, std::string>> github_profile(state::Native& native,
                                                                           credentials::SecretStore& secrets);

}  // namespace quorvane_lib::github
