#pragma once
// Signing GitHub out on this device: every trace of a sign-in the program
// keeps (an open browser sign-in, a device flow, push grants, the cloud
// commit series, the two tokens and their expiry), in a fixed order.

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "credentials/secret.hpp"
#include "state/native.hpp"

namespace quorvane_lib::github {

// Deletes every push grant (also done on every sign-in).
std::expected<void, std::string> clear_push_grants(state::Native& native);

// Deletes the secrets "github" and "github-refresh" (session copy and keyring
// item; a missing item, or no Secret Service at all, counts as deleted). The
// refresh token is not touched when the access token could not be deleted.
// Blocks on the keyring. The one deletion of the GitHub tokens: the command
// and the settings save that changes the service address both reach it
// through `sign_out`.
std::expected<void, std::string> delete_tokens(credentials::SecretStore& secrets);

// The whole sign-out, holding the token renewal's permit throughout (so no
// renewal, and no device-flow sign-in, stores tokens behind it). The first failure ends it with its text and leaves the
// later steps undone; the earlier ones stay done. Running clones are not
// touched. The keyring work runs on `blocking`. `forget_series` forgets the
// approved cloud commit series (the cloud area's, handed down by the
// composition root); empty when there is none to forget.
asio::awaitable<std::expected<void, std::string>> sign_out(state::Native& native, credentials::SecretStore& secrets,
                                                           asio::thread_pool& blocking,
                                                           std::function<void()> forget_series);

// The github_sign_out command: the sign-out, answered null.
asio::awaitable<std::expected<nlohmann::json, std::string>> github_sign_out(state::Native& native,
                                                                            credentials::SecretStore& secrets,
                                                                            asio::thread_pool& blocking,
                                                                            std::function<void()> forget_series);

}  // namespace quorvane_lib::github
