#pragma once
// What the cloud workspace takes from the GitHub client: the REST API's base
// address and headers, and the signed-in user's token.

#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

#include "base/secret_string.hpp"
#include "command/command.hpp"
#include "platform/http.hpp"

namespace quorvane_lib::state {
struct Native;
}

namespace quorvane_lib::cloud {

// "https://" and the REST API host, without a trailing "/".
std::string rest_base();

// `Accept` and `X-GitHub-Api-Version` as every REST call sends them.
std::vector<platform::http::Header> rest_headers();

// The user's access token, or the GitHub client's own failure text.
asio::awaitable<std::expected<base::SecretString, std::string>> github_user_token(command::Context& context,
                                                                                  state::Native& native);

}  // namespace quorvane_lib::cloud
