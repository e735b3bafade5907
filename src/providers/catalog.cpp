#include "providers/catalog.hpp"

#include <utility>

#include "base/json_text.hpp"
#include "credentials/secret.hpp"
#include "providers/family.hpp"
#include "providers/records.hpp"
#include "state/errors.hpp"

namespace quorvane_lib::providers {

namespace {

using nlohmann::json;
namespace http = platform::http;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

const json* data_of(const json& reply) {
  if (!reply.is_object()) return nullptr;
  const auto data = reply.find("data");
  return data != reply.end() && data->is_array() ? &*data : nullptr;
}


// The GET of `<base>/models`, without its key yet; fails for an unknown
// provider or an account the store cannot open.
std::expected<http::Request, std::string> catalog_request(const std::string& provider,
                                                          credentials::SecretStore& secrets) {
  const auto endpoint = base(provider);
  if (!endpoint) return std::unexpected(endpoint.error());
  if (auto handle = credentials::secret(secrets, provider); !handle) return std::unexpected(handle.error());
  http::Request request;
  request.url = std::string(*endpoint) + "/models";
  request.body_cap = catalog_body_cap;
  return request;
}

std::expected<json, std::string> read_reply(std::expected<http::Response, http::Error> reply) {
  if (!reply) {
    if (reply.error().kind == http::ErrorKind::over_cap) return fail(invalid_catalog_text);
    return fail(unreachable_text);
  }
  if (reply->status < 200 || reply->status > 299) return std::unexpected(status_text(reply->status));
  return parse_catalog(reply->body);
}

}  // namespace

bool nests_deeper(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

std::string status_text(std::uint16_t status) {
  return "Model catalog returned HTTP " + std::to_string(status) + ". Check credentials and provider availability.";
}

std::expected<json, std::string> parse_catalog(std::string_view body) {
  if (nests_deeper(body, catalog_max_depth)) return fail(invalid_catalog_text);
  auto parsed = base::json_text::read(body);
  if (!parsed) return fail(invalid_catalog_text);
  return std::move(*parsed);
}

asio::awaitable<std::expected<json, std::string>> catalog(std::string provider, http::Client& client,
                                                          credentials::SecretStore& secrets,
                                                          asio::thread_pool& blocking) {
  auto request = catalog_request(provider, secrets);
  if (!request) co_return std::unexpected(std::move(request).error());
  // Neither an empty store nor a keyring that refuses is worth more than the
  // one sentence: either way the user has to connect the provider.
  auto key = co_await credentials::read_secret(secrets, blocking, provider);
  if (!key || !*key) co_return fail(no_key_text);
  http::set_bearer(*request, base::SecretString((*key)->view()));
  key->reset();
  auto reply = co_await http::send(client, std::move(*request));
  co_return read_reply(std::move(reply));
}

std::expected<json, std::string> list_models(const json& reply, std::string_view provider, const Clock& clock) {
  const json* data = data_of(reply);
  if (!data) return fail(list_missing_text);
  json records = json::array();
  for (const auto& entry : *data) {
    if (!supported(entry)) continue;
    const auto stamp = clock();
    records.push_back(model_metadata(entry, provider, stamp > 0 ? static_cast<std::uint64_t>(stamp) : 0));
  }
  return records;
}

std::size_t count_models(const json& reply) {
  const json* data = data_of(reply);
  if (!data) return 0;
  std::size_t count = 0;
  for (const auto& entry : *data) count += supported(entry) ? 1 : 0;
  return count;
}

asio::awaitable<std::expected<json, std::string>> models_list(std::string provider, http::Client& client,
                                                              credentials::SecretStore& secrets,
                                                              asio::thread_pool& blocking) {
  auto reply = co_await catalog(provider, client, secrets, blocking);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  co_return list_models(*reply, provider, state::now);
}

asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> provider_test(std::string provider,
                                                                                  http::Client& client,
                                                                                  credentials::SecretStore& secrets,
                                                                                  asio::thread_pool& blocking) {
  auto reply = co_await catalog(provider, client, secrets, blocking);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["models"] = count_models(*reply);
  answer["ok"] = true;
  co_return answer;
}

}  // namespace quorvane_lib::providers
