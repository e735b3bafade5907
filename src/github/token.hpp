#pragma once
// The signed-in user's GitHub tokens: the access token (account "github"),
// the refresh token ("github-refresh") in the same store, and the access
// token's expiry in the kv row "github_expiry" (decimal Unix milliseconds,
// "0" for none). `token` is the one way any part of the program gets the
// user token; it renews it through the GitHub service shortly before it
// expires, one renewal at a time.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/secret_string.hpp"
#include "credentials/secret.hpp"
#include "state/native.hpp"

namespace quorvane_lib::github {

inline constexpr std::string_view connect_text = "Connect GitHub first.";
inline constexpr std::string_view session_expired_text =
    "GitHub session expired. Reconnect or configure the HTTPS token refresh service.";
inline constexpr std::string_view reconnect_text = "Reconnect GitHub to renew this session.";
inline constexpr std::string_view refresh_unavailable_text = "GitHub refresh service unavailable.";
inline constexpr std::string_view refresh_failed_text = "GitHub token refresh failed. Reconnect GitHub.";
inline constexpr std::string_view access_token_missing_text = "GitHub access token missing";

// A token is renewed once its expiry is less than this far away.
inline constexpr std::uint64_t refresh_margin_ms = 60'000;

// The stored expiry text as a number: decimal digits with an optional
// leading "+", within 64 bits; anything else is none.
std::optional<std::uint64_t> parse_expiry(std::string_view text);

// Whether a token with this expiry (0: none known) must be renewed at `now`
// (Unix ms; a time before the epoch counts as 0).
bool refresh_due(std::uint64_t expiry, std::int64_t now);

// The expiry a token reply gives at `now`: now + expires_in seconds, at most
// the largest value (never wrapping round to a time in the past); 0 when
// `expires_in` is not a non-negative integer.
std::uint64_t expiry_of(const nlohmann::json& reply, std::int64_t now);

// Where a token reply comes from. A sign-in replaces the whole account, so
// a refresh token of an earlier sign-in must not outlive it; a renewal that
// brings no new refresh token keeps the one it used.
enum class TokenSource { sign_in, renewal };

// Stores a token reply: "access_token" (a string, else "GitHub access token
// missing" and nothing is stored), "refresh_token" (a string: stored; else
// the stored one is removed after a sign-in and kept after a renewal), both
// in the session store when `session_only`, else in the keyring; then the
// expiry. A keyring failure answers `storage_error`'s text.
std::expected<void, std::string> save_tokens(state::Native& native, credentials::SecretStore& secrets,
                                             const nlohmann::json& reply, bool session_only,
                                             TokenSource source = TokenSource::sign_in);

// The current access token, renewed first when it expires within the
// margin. Holds the `token_refresh` permit from the expiry check to the
// final read, so one renewal runs at a time and a caller that waited reads
// the renewed token. A failed renewal changes nothing; one that a sign-out
// cancels (or that would start while a sign-out runs) stores nothing and
// answers "Connect GitHub first.".
asio::awaitable<std::expected<base::SecretString, std::string>> token(state::Native& native,
                                                                      credentials::SecretStore& secrets);

}  // namespace quorvane_lib::github
