// Building request bodies and reading replies: JSON, forms, raw bytes, the
// header look-up, the status check.

#include "platform/http_engine.hpp"

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/url.hpp"

namespace quorvane_lib::platform::http {

using namespace detail;

void set_json(Request& request, const nlohmann::json& value) {
  request.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.content_type = "application/json";
}

void set_form(Request& request, const std::vector<std::pair<std::string, std::string>>& fields) {
  request.body = base::url::form_encode(fields);
  request.content_type = "application/x-www-form-urlencoded";
}

void set_raw(Request& request, std::string bytes, std::string content_type) {
  request.body = std::move(bytes);
  request.content_type = std::move(content_type);
}

void set_bearer(Request& request, base::SecretString token) { request.bearer = std::move(token); }

std::optional<std::string_view> header(const Response& response, std::string_view name) {
  for (const auto& h : response.headers)
    if (base::ascii::equals_ignoring_case(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::expected<Response, Error> error_for_status(Response response) {
  if (response.status >= 400 && response.status <= 599)
    return std::unexpected(status_error(response.status, response.url));
  return response;
}

std::expected<nlohmann::json, Error> json(const Response& response) {
  // The one reader of outside JSON: a reply nested deeper than it takes is
  // refused before anything is built, since copying or writing such a value
  // would recurse as deep.
  auto value = base::parse_outside_json(response.body);
  if (!value) return std::unexpected(make_error(ErrorKind::decode, response.url));
  return std::move(*value);
}

}  // namespace quorvane_lib::platform::http
