#pragma once
// The GitHub REST API as the signed-in user, and the one way the GitHub area
// reads an answer over HTTPS: the head first, the body only of a reply it
// keeps, parsed as JSON, with the caller's texts for each way it can fail.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "credentials/secret.hpp"
#include "platform/http.hpp"
#include "state/native.hpp"

namespace quorvane_lib::github {

// The GitHub REST API host: the one place the program spells it (the cloud
// workspace's reads build their addresses from it too).
inline constexpr std::string_view github_rest_host = "api.github.com";

inline constexpr std::string_view rest_accept = "application/vnd.github+json";
inline constexpr std::string_view rest_api_version = "2022-11-28";

inline constexpr std::string_view unreachable_text = "GitHub could not be reached.";

// The most a REST reply may hold: a page of 100 repositories or issues is a
// few megabytes at most.
inline constexpr std::size_t rest_body_cap = std::size_t{32} << 20;
// The most a reply of the GitHub service or of a token endpoint may hold.
inline constexpr std::size_t service_body_cap = std::size_t{1} << 20;

// "GitHub returned HTTP {status}. Check installation permissions."
std::string rest_status_text(std::uint16_t status);

// "https://" + the REST host + `path` (a text beginning with "/").
std::string rest_url(std::string_view path);

// A request to the REST API: `method` on `path`, with the API's Accept and
// version headers. The caller adds the bearer token.
platform::http::Request rest_request(std::string_view path, std::string method = "GET");

// What each way of failing answers.
struct ReplyTexts {
  // No client, no connection, TLS, a time-out, a body broken off or
  // longer than the cap.
  std::string_view unreachable;
  // A status outside 200..=299; empty: the status is not looked at.
  std::function<std::string(std::uint16_t status)> status;
  // A body that is not JSON; empty: the HTTP client's own text.
  std::optional<std::string_view> not_json;
};

// Sends `request` on the shared client and answers the JSON body of a
// reply, read by the one reader of outside JSON (`platform::http::json`,
// with its depth limit); the body of a refused status is never read. At most
// `cap` bytes of body are read (a longer one is `unreachable`).
asio::awaitable<std::expected<nlohmann::json, std::string>> request_json(state::Native& native,
                                                                         platform::http::Request request,
                                                                         ReplyTexts texts, std::size_t cap);

// A GET of `path` on the REST API with the user's token (`token`, refreshed
// when due): the reply's JSON value, or the token's error text, or the texts
// above.
asio::awaitable<std::expected<nlohmann::json, std::string>> api(state::Native& native,
                                                                credentials::SecretStore& secrets, std::string path);

}  // namespace quorvane_lib::github
