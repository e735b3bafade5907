/*
 * Asks the configured GitHub service two things over HTTPS and checks each reply before using it.
 * One path fetches the App's public configuration and writes two of its values into the settings;
 * the other sends a repository name with the user's token and gets back an installation token with
 * the bot's name and e-mail. Both read the service address from the settings and refuse one that
 * is not https before a request is built. The checks are plain functions of the reply, kept apart
 * from the coroutines, which pass the first refusal on as their error text.
 */
#include "github/service.hpp"

#include <algorithm>
#include <chrono>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "git/host.hpp"
#include "github/api.hpp"
#include "github/token.hpp"
#include "state/settings.hpp"

namespace quorvane_lib::github {

using nlohmann::json;
namespace http = platform::http;

namespace {

using base::fail;

// The pointer leads into `reply`, so it must not outlive it. Null covers a reply that is not an
// object, a missing key and a value of another type alike.
const std::string* string_at(const json& reply, std::string_view key) {
  if (!reply.is_object()) return nullptr;
  const auto found = reply.find(key);
  return found != reply.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// Unicode's White_Space characters.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A C0 control character or DEL: never part of a header or a Git identity.
bool control(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return control(static_cast<unsigned char>(c)); });
}

// The minimum of 20 counts bytes, not characters. Text that does not decode as UTF-8 is refused as
// well.
bool valid_installation_token(std::string_view token) {
  if (token.size() < 20 || has_control(token)) return false;
  for (std::size_t at = 0; at < token.size();) {
    const auto decoded = base::utf8::decode_at(token, at);
    if (!decoded || white_space(decoded->code_point)) return false;
    // Steps by whole code points: U+00A0 is the two bytes C2 A0, which a test of single bytes
    // would not recognise as white space.
    at += decoded->length;
  }
  return true;
}

// "my-app[bot]" passes; "my_app[bot]" fails on the underscore.
bool valid_bot_name(std::string_view name) {
  static constexpr std::string_view suffix = "[bot]";
  if (name.size() < suffix.size() || !name.ends_with(suffix)) return false;
  const std::string_view account = name.substr(0, name.size() - suffix.size());
  return std::all_of(account.begin(), account.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The "@" is part of the ending, so an address at a subdomain of the no-reply domain does not
// match.
bool valid_bot_email(std::string_view email) {
  const std::string ending = "@" + std::string(noreply_domain);
  return email.ends_with(ending) && !has_control(email);
}

}  // namespace

std::string token_service_status_text(std::uint16_t status) {
  return "GitHub token service returned HTTP " + std::to_string(status) +
         ". Check App installation, repository write access, and Cloudflare configuration.";
}

// The client id is judged first, so its text wins when both values are bad. A missing, non-text,
// empty or ill-formed value gets the same text.
std::optional<std::string_view> config_refusal(const json& reply) {
  const std::string* client_id = string_at(reply, "clientId");
  if (!client_id || client_id->empty() || !state::valid_client_id(*client_id)) return set_client_id_text;
  const std::string* bot_name = string_at(reply, "botName");
  if (!bot_name || bot_name->empty() || !state::valid_app_slug(*bot_name)) return set_bot_name_text;
  return std::nullopt;
}

// With "octo/demo.git" after the host, the result is "octo/demo". Only the two ends are checked,
// not the shape of what lies between them.
std::optional<std::string> destination_repo(std::string_view destination) {
  const std::string prefix = "https://" + std::string(git::github_web_host) + "/";
  static constexpr std::string_view suffix = ".git";
  // Keeps the unsigned length computed below from wrapping under zero.
  if (destination.size() < prefix.size() + suffix.size()) return std::nullopt;
  if (!destination.starts_with(prefix) || !destination.ends_with(suffix)) return std::nullopt;
  return std::string(destination.substr(prefix.size(), destination.size() - prefix.size() - suffix.size()));
}

// The repository is compared first, byte for byte, so letter case counts and a token for another
// repository is never looked at. The result holds copies and may outlive the reply.
std::expected<command::BotIdentity, std::string> bot_identity(const json& reply, std::string_view repo) {
  const std::string* answered_repo = string_at(reply, "repo");
  if (!answered_repo || *answered_repo != repo) return fail(different_repository_text);
  const std::string* token = string_at(reply, "access_token");
  if (!token) return fail(installation_token_missing_text);
  const std::string* name = string_at(reply, "bot_name");
  if (!name) return fail(bot_identity_missing_text);
  const std::string* email = string_at(reply, "bot_email");
  if (!email) return fail(bot_email_missing_text);
  if (!valid_installation_token(*token) || !valid_bot_name(*name) || !valid_bot_email(*email)) {
    return fail(invalid_bot_text);
  }
  return command::BotIdentity{base::SecretString(*token), *name, *email};
}

asio::awaitable<std::expected<json, std::string>> github_service_config(state::Native& native) {
  QV_CO_TRY(settings, native.settings());
  const auto service = state::service_base(settings->github_service_url);
  if (!service || !service->starts_with("https://")) co_return fail(enter_service_text);

  http::Request request;
  request.url = *service + "/config";
  request.timeout = std::chrono::seconds(15);
  auto asking = request_json(native, std::move(request),
                             {.unreachable = service_unreachable_text,
                              .status = [](std::uint16_t) { return std::string(config_unavailable_text); },
                              .not_json = {}},
                             service_body_cap);
  QV_CO_TRY(reply, co_await std::move(asking));
  // Has to come before the values are read below: `get<std::string>()` throws on a value that is
  // not text.
  if (auto refusal = config_refusal(*reply)) co_return fail(*refusal);

  // The record is read again and written under one hold of the database
  // lock: a save made while the service answered keeps its other keys, and
  // a configuration fetched for an address the user has since changed is
  // not stored under the new one.
  const std::string asked_service = settings->github_service_url;
  const auto client_id = (*reply)["clientId"].get<std::string>();
  const auto bot_name = (*reply)["botName"].get<std::string>();
  auto updated = state::update_settings(native, [&](state::Settings& current) -> std::expected<void, std::string> {
    // Compares the text as stored, not the base derived from it, so even a respelling of the same
    // address counts as a change.
    if (current.github_service_url != asked_service) return fail(service_changed_text);
    current.github_client_id = client_id;
    current.github_app_slug = bot_name;
    return {};
  });
  QV_CO_TRY(stored, std::move(updated));
  co_return state::settings_value(*stored);
}

// The destination and the service address are checked before the token is asked for, since that
// may start a renewal over the network.
asio::awaitable<std::expected<command::BotIdentity, std::string>> bot_access(state::Native& native,
                                                                             credentials::SecretStore& secrets,
                                                                             std::string destination) {
  const auto repo = destination_repo(destination);
  if (!repo) co_return fail(invalid_destination_text);
  QV_CO_TRY(settings, native.settings());
  const auto service = state::service_base(settings->github_service_url);
  if (!service || !service->starts_with("https://")) co_return fail(configure_bot_service_text);
  // Renews the user's token first when it is close to expiry. The renewal permit is released when
  // this call ends, so it is not held during the request below.
  auto asking = token(native, secrets);
  QV_CO_TRY(user_token, co_await std::move(asking));

  http::Request request;
  request.method = "POST";
  request.url = *service + "/auth/installation-token";
  request.timeout = std::chrono::seconds(30);
  request.bearer = std::move(*user_token);
  http::set_json(request, json{{"repo", *repo}});
  auto sending = request_json(native, std::move(request),
                              {.unreachable = token_service_unreachable_text,
                               .status = token_service_status_text,
                               .not_json = invalid_token_service_text},
                              service_body_cap);
  QV_CO_TRY(reply, co_await std::move(sending));
  // Checked against the repository taken from the destination, the same value that was sent.
  co_return bot_identity(*reply, *repo);
}

}  // namespace quorvane_lib::github
