#include "cloud/rest.hpp"

namespace quorvane_lib::cloud {

namespace {
constexpr std::string_view rest_host = "api.github.com";
}

std::string rest_base() { return "https://" + std::string(rest_host); }

std::vector<platform::http::Header> rest_headers() {
  return {{"Accept", "application/vnd.github+json"}, {"X-GitHub-Api-Version", "2022-11-28"}};
}

asio::awaitable<std::expected<base::SecretString, std::string>> github_user_token(command::Context& context,
                                                                                 state::Native& native) {
  // The token road the composition root fills in for the areas below the
  // GitHub client; the same one the push permission asks.
  if (!context.hooks.github_token) co_return std::unexpected(std::string("Connect GitHub first."));
  co_return co_await context.hooks.github_token(context, native);
}

}  // namespace quorvane_lib::cloud
