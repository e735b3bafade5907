#pragma once
// What the program asks of its GitHub service besides token renewal: the
// App's public configuration (its client id and name, stored into the
// settings) and, for one repository, an App installation token with the
// bot's Git identity, so pushes and bot commits never use the user's token.

#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command/command.hpp"
#include "credentials/secret.hpp"
#include "state/native.hpp"

namespace quorvane_lib::github {

inline constexpr std::string_view enter_service_text = "Enter your HTTPS Cloudflare Worker URL first.";
inline constexpr std::string_view service_unreachable_text = "Could not reach the GitHub service.";
inline constexpr std::string_view config_unavailable_text = "GitHub service configuration is unavailable.";
inline constexpr std::string_view set_client_id_text = "Set GITHUB_CLIENT_ID in Cloudflare first";
inline constexpr std::string_view set_bot_name_text = "Set BOT_NAME in Cloudflare first";
inline constexpr std::string_view service_changed_text =
    "The GitHub service address changed while its configuration was loading. Load it again.";

inline constexpr std::string_view invalid_destination_text = "Invalid GitHub destination";
inline constexpr std::string_view configure_bot_service_text =
    "Configure your Cloudflare GitHub service URL to enable App bot pushes.";
inline constexpr std::string_view token_service_unreachable_text =
    "Could not reach the GitHub token service. Retry when your network is available.";
inline constexpr std::string_view invalid_token_service_text = "Invalid GitHub token service response.";
inline constexpr std::string_view different_repository_text = "GitHub token service returned a different repository.";
inline constexpr std::string_view installation_token_missing_text = "GitHub installation token missing";
inline constexpr std::string_view bot_identity_missing_text = "Bot identity missing";
inline constexpr std::string_view bot_email_missing_text = "Bot email missing";
inline constexpr std::string_view invalid_bot_text = "Invalid GitHub App bot credentials.";

// GitHub's no-reply e-mail domain, the one a bot's address must end in.
inline constexpr std::string_view noreply_domain = "users.noreply.github.com";

// "GitHub token service returned HTTP {status}. Check App installation, …".
std::string token_service_status_text(std::uint16_t status);

// The checks of the service's /config reply: the error text, or none when
// both values may be stored.
std::optional<std::string_view> config_refusal(const nlohmann::json& reply);

// The repository owner/name of a push destination
// "https://<web host>/<owner>/<name>.git", or none.
std::optional<std::string> destination_repo(std::string_view destination);

// The checks of an installation-token reply for `repo`: the identity, or
// the first refusal's text.
std::expected<command::BotIdentity, std::string> bot_identity(const nlohmann::json& reply, std::string_view repo);

// The command github_service_config: the settings record as stored after
// the App's client id and name were written into it (keys in byte order).
asio::awaitable<std::expected<nlohmann::json, std::string>> github_service_config(state::Native& native);

// The bot identity for one push destination, asked of the service with the
// user's token.
asio::awaitable<std::expected<command::BotIdentity, std::string>> bot_access(state::Native& native,
                                                                             credentials::SecretStore& secrets,
                                                                             std::string destination);

}  // namespace quorvane_lib::github
