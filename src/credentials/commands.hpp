#pragma once
// The credential commands (set, delete, status, storage). Every keyring round
// trip runs on the runtime's blocking pool: it waits on D-Bus and may wait on
// an unlock prompt.

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_string.hpp"
#include "command/command.hpp"
#include "credentials/secret.hpp"

namespace quorvane_lib::credentials {

inline constexpr std::string_view unsupported_provider_text = "Unsupported provider";
inline constexpr std::string_view invalid_key_text = "Enter a valid API key.";
// No service issues keys anywhere near this long; a longer text is a mistake
// (or worse) that should not travel to the keyring.
inline constexpr std::size_t max_key_bytes = 16 * 1024;
inline constexpr std::string_view key_too_long_text = "API key exceeds 16 KiB.";

// Only the two model services' keys are set or deleted by these commands.
bool settable_provider(std::string_view provider) noexcept;

// The text without Unicode white space (the White_Space property) at either
// end. Bytes that are not UTF-8 count as text.
std::string_view trim_unicode_space(std::string_view text) noexcept;

// credential_set's work, synchronous: checks the provider, then the trimmed
// key (at least 12 bytes, at most `max_key_bytes`), then stores the trimmed
// key in the session map or the keyring. The received key is wiped when this
// returns.
std::expected<void, std::string> save_credential(SecretStore& store, std::string_view provider, base::SecretString key,
                                                 bool session_only);

// credential_delete's blocking part: deletes the session copy and the keyring
// item of a provider already checked; a missing item is no failure.
std::expected<void, std::string> delete_provider_key(SecretStore& store, std::string_view provider);

// credential_status's blocking part: {github, nvidia, openrouter}, true where
// the secret can be read. Read failures only make a member false.
nlohmann::json read_status(SecretStore& store);

// Command bodies. Answers are null, CredentialStatus, or the error text.
asio::awaitable<std::expected<nlohmann::json, std::string>> credential_set(SecretStore& store,
                                                                           asio::thread_pool& blocking,
                                                                           std::string provider, base::SecretString key,
                                                                           std::optional<bool> session_only);
asio::awaitable<std::expected<nlohmann::json, std::string>> credential_delete(SecretStore& store,
                                                                              asio::thread_pool& blocking,
                                                                              std::string provider);
asio::awaitable<std::expected<nlohmann::json, std::string>> credential_status(SecretStore& store,
                                                                              asio::thread_pool& blocking);

// The area's native commands, as it registers them with the dispatcher.
std::vector<command::Command> commands();

}  // namespace quorvane_lib::credentials
