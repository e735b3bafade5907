// Building request bodies and reading replies: JSON, forms, raw bytes, the
// header look-up, the status check.

#include "platform/http_engine.hpp"

#include "base/ascii.hpp"
#include "base/json.hpp"

namespace quorvane_lib::platform::http {

using namespace detail;

void set_json(Request& request, const nlohmann::json& value) {
  request.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.content_type = "application/json";
}

void set_form(Request& request, const std::vector<std::pair<std::string, std::string>>& fields) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  auto encode = [&](std::string_view text) {
    for (char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (base::ascii::is_alpha(ch) || base::ascii::is_digit(ch) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += ch;
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
  };
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    encode(name);
    out += '=';
    encode(value);
  }
  request.body = std::move(out);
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
