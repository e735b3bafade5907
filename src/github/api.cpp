/*
 * Builds requests for the GitHub REST API and turns a reply into a JSON value or one error text.
 * `api` obtains the user's token, puts it on the request and hands that to `request_json`, which
 * opens the transfer, judges the status, reads the body and parses it, in that order. The first
 * stage to fail ends the call with its own text.
 */
#include "github/api.hpp"

#include "base/try.hpp"
#include "github/token.hpp"

namespace quorvane_lib::github {

namespace http = platform::http;

std::string rest_status_text(std::uint16_t status) {
  return "GitHub returned HTTP " + std::to_string(status) + ". Check installation permissions.";
}

std::string rest_url(std::string_view path) { return "https://" + std::string(github_rest_host) + std::string(path); }

http::Request rest_request(std::string_view path, std::string method) {
  http::Request request;
  request.method = std::move(method);
  request.url = rest_url(path);
  request.headers.push_back({"Accept", std::string(rest_accept)});
  request.headers.push_back({"X-GitHub-Api-Version", std::string(rest_api_version)});
  return request;
}

asio::awaitable<std::expected<nlohmann::json, std::string>> request_json(state::Native& native, http::Request request,
                                                                         ReplyTexts texts, std::size_t cap) {
  const auto unreachable = [&] { return std::unexpected(std::string(texts.unreachable)); };
  if (!native.client) co_return unreachable();
  // Keeps the client alive while the transfer runs.
  const auto client = native.client;
  request.body_cap = cap;
  auto opening = http::open(*client, std::move(request));
  auto opened = co_await std::move(opening);
  // The request (its bearer token included) is gone with the transfer's
  // start: nothing of it outlives the head.
  if (!opened) co_return unreachable();
  const std::uint16_t status = opened->head().status;
  // Judged before the body is read, so a refused reply costs no body transfer. With
  // `rest_status_text` a 404 answers "GitHub returned HTTP 404. Check installation permissions.";
  // without a status function its body would be read and parsed like any other.
  if (texts.status && (status < 200 || status > 299)) co_return std::unexpected(texts.status(status));
  auto reading = http::read_all(*opened, cap);
  auto body = co_await std::move(reading);
  // A body broken off, stalled past the time-out or longer than the cap is
  // a reply that never arrived whole.
  if (!body) co_return unreachable();
  // The parser takes a whole response, so the body read above is joined to a copy of the head.
  http::Response response = opened->head();
  response.body = std::move(*body);
  auto value = http::json(response);
  if (!value) {
    if (texts.not_json) co_return std::unexpected(std::string(*texts.not_json));
    co_return std::unexpected(std::move(value.error().text));
  }
  co_return std::move(*value);
}

asio::awaitable<std::expected<nlohmann::json, std::string>> api(state::Native& native,
                                                                credentials::SecretStore& secrets, std::string path) {
  auto request = rest_request(path);
  auto asking = token(native, secrets);
  // A token failure returns its own text here, before the REST request is sent.
  QV_CO_TRY(user_token, co_await std::move(asking));
  request.bearer = std::move(*user_token);
  auto sending =
      request_json(native, std::move(request),
                   {.unreachable = unreachable_text, .status = rest_status_text, .not_json = {}}, rest_body_cap);
  co_return co_await std::move(sending);
}

}  // namespace quorvane_lib::github
