#include "providers/catalog.hpp"

#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/try.hpp"
#include "credentials/secret.hpp"
#include "providers/family.hpp"
#include "providers/price.hpp"
#include "providers/records.hpp"
#include "state/errors.hpp"

namespace quorvane_lib::providers {

namespace {

using nlohmann::json;
namespace http = platform::http;

using base::fail;

// Reads a catalogue as the general reader does, and also notes what that
// reader loses: a number whose digits are not all zero but whose value
// rounds to zero ("1e-400"), and a member whose key its object names more
// than once (the reader keeps the last). Both are mended after the value is
// built: such a number becomes the smallest positive double, so it is never
// a zero price; such a member becomes null, a value nothing reads as a price.
class CatalogReader {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<json>;

  bool null() { return place() && dom_.null(); }
  bool boolean(bool value) { return place() && dom_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return place() && dom_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return place() && dom_.number_unsigned(value); }
  bool number_float(json::number_float_t value, const std::string& text) {
    if (!place()) return false;
    if (value == 0) {
      const auto digits = decimal_text(text);
      if (digits && !digits->zero) underflows_.push_back(pointer());
    }
    return dom_.number_float(value, text);
  }
  bool string(std::string& value) { return place() && dom_.string(value); }
  bool binary(json::binary_t& value) { return place() && dom_.binary(value); }
  bool start_object(std::size_t size) {
    if (!place() || !dom_.start_object(size)) return false;
    frames_.push_back(Frame{true, {}, 0, {}});
    return true;
  }
  bool key(std::string& name) {
    Frame& top = frames_.back();
    top.key = name;
    if (!top.keys.insert(name).second) duplicates_.push_back(pointer());
    return dom_.key(name);
  }
  bool end_object() {
    frames_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t size) {
    if (!place() || !dom_.start_array(size)) return false;
    frames_.push_back(Frame{false, {}, 0, {}});
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return dom_.parse_error(position, token, error);
  }

  std::optional<json> finish(bool parsed) {
    if (!parsed || dom_.is_errored()) return std::nullopt;
    for (const auto& at : underflows_) root_[json::json_pointer(at)] = std::numeric_limits<double>::denorm_min();
    for (const auto& at : duplicates_) root_[json::json_pointer(at)] = nullptr;
    return std::move(root_);
  }

 private:
  struct Frame {
    bool object;
    std::string key;    // of the member being read
    std::size_t index;  // of the next element
    std::unordered_set<std::string> keys;
  };

  // Counts an element of the array being read.
  bool place() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    return true;
  }

  // Where the value being read sits.
  std::string pointer() const {
    std::string out;
    for (const Frame& frame : frames_) {
      out += '/';
      if (!frame.object) {
        out += std::to_string(frame.index - 1);
        continue;
      }
      for (const char c : frame.key) {
        if (c == '~') {
          out += "~0";
        } else if (c == '/') {
          out += "~1";
        } else {
          out += c;
        }
      }
    }
    return out;
  }

  json root_;
  Dom dom_{root_, false};
  std::vector<Frame> frames_;
  std::vector<std::string> underflows_;
  std::vector<std::string> duplicates_;
};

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

std::string status_text(std::uint16_t status) {
  return "Model catalog returned HTTP " + std::to_string(status) + ". Check credentials and provider availability.";
}

std::expected<json, std::string> parse_catalog(std::string_view body) {
  if (base::nested_deeper_than(body, catalog_max_depth)) return fail(invalid_catalog_text);
  CatalogReader reader;
  const bool parsed = json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json, true);
  auto value = reader.finish(parsed);
  if (!value) return fail(invalid_catalog_text);
  return std::move(*value);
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
