#include "cloud/rest.hpp"

#include "github/api.hpp"

namespace quorvane_lib::cloud {

std::string rest_base() { return "https://" + std::string(github::github_rest_host); }

std::vector<platform::http::Header> rest_headers() {
  return {{"Accept", std::string(github::rest_accept)},
          {"X-GitHub-Api-Version", std::string(github::rest_api_version)}};
}

asio::awaitable<std::expected<base::SecretString, std::string>> github_user_token(command::Context& context,
                                                                                  state::Native& native) {
  // The same road the push permission asks: the composition root fills it
  // with the GitHub client's token.
  if (!context.hooks.github_token) co_return std::unexpected(std::string("Connect GitHub first."));
  co_return co_await context.hooks.github_token(context, native);
}

}  // namespace quorvane_lib::cloud
