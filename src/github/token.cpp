#include "github/token.hpp"

#include <charconv>
#include <limits>

#include "base/clock.hpp"
#include "base/try.hpp"
#include "github/api.hpp"
#include "state/settings.hpp"
#include "state/sql.hpp"

namespace quorvane_lib::github {

namespace http = platform::http;

namespace {

using base::fail;

// The stored expiry; 0 for none, also when the row cannot be read.
std::expected<std::uint64_t, std::string> stored_expiry(state::Native& native) {
  std::optional<std::string> text;
  {
    QV_TRY(guard, native.db.lock());
    auto stmt = (**guard).prepare(state::sql::select_github_expiry);
    if (!stmt) return 0;
    auto row = stmt->step();
    if (!row || !*row) return 0;
    text = stmt->column_text(0);
  }
  if (!text) return 0;
  return parse_expiry(*text).value_or(0);
}

std::expected<void, std::string> store_secret(credentials::SecretStore& secrets, std::string_view account,
                                              std::string_view value, bool session_only) {
  QV_TRY(secret, credentials::secret(secrets, account));
  if (session_only) {
    secret->set_session_password(value);
    return {};
  }
  auto stored = secret->set_password(value);
  if (!stored) return std::unexpected(credentials::storage_error(stored.error()));
  return {};
}

// Removes the account's secret from both stores; nothing stored, or no
// Secret Service at all, is no failure.
std::expected<void, std::string> remove_secret(credentials::SecretStore& secrets, std::string_view account) {
  QV_TRY(secret, credentials::secret(secrets, account));
  auto removed = secret->delete_all_credentials();
  if (removed || credentials::is_no_entry(removed.error()) || credentials::is_no_service(removed.error())) return {};
  return std::unexpected(credentials::storage_error(removed.error()));
}

// The JSON text {"refresh_token":"…"} written straight into one buffer that
// never grows, so the token leaves no stray copy behind.
std::string refresh_body(std::string_view token) {
  static constexpr std::string_view head = "{\"refresh_token\":\"";
  std::string body;
  body.reserve(head.size() + token.size() * 6 + 2);
  body += head;
  static constexpr char hex[] = "0123456789abcdef";
  for (const char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      body += '\\';
      body += c;
    } else if (byte < 0x20) {
      body += "\\u00";
      body += hex[byte >> 4];
      body += hex[byte & 0xF];
    } else {
      body += c;
    }
  }
  body += "\"}";
  return body;
}

// Empties `Native::renewal` of this renewal's token when it ends.
class RenewalSlot {
 public:
  RenewalSlot(state::Native& native, base::Cancel token) : native_(native), token_(std::move(token)) {}
  RenewalSlot(const RenewalSlot&) = delete;
  RenewalSlot& operator=(const RenewalSlot&) = delete;
  ~RenewalSlot() {
    auto slot = native_.renewal.lock_even_if_poisoned();
    if (slot->running == token_) slot->running.reset();
  }

 private:
  state::Native& native_;
  base::Cancel token_;
};

// The renewal through the GitHub service; stores what it brings.
asio::awaitable<std::expected<void, std::string>> renew(state::Native& native, credentials::SecretStore& secrets) {
  QV_CO_TRY(settings, native.settings());
  const auto service = state::service_base(settings->github_service_url);
  if (!service || !service->starts_with("https://")) co_return fail(session_expired_text);
  std::optional<base::SecretString> refresh;
  if (auto secret = credentials::secret(secrets, "github-refresh")) {
    if (auto value = secret->get_password()) refresh = std::move(*value);
  }
  if (!refresh) co_return fail(reconnect_text);

  // A sign-out cancels this renewal rather than wait for it; one under way
  // now means the account is going, so there is nothing to renew.
  const auto stop = base::CancelToken::make();
  {
    QV_CO_TRY(slot, native.renewal.lock());
    if ((**slot).sign_outs > 0) co_return fail(connect_text);
    (**slot).running = stop;
  }
  const RenewalSlot slot{native, stop};

  http::Request request;
  request.method = "POST";
  request.url = *service + "/auth/refresh";
  http::set_raw(request, refresh_body(refresh->view()), "application/json");
  refresh.reset();
  request.cancel = stop;
  auto sending = request_json(native, std::move(request),
                              {.unreachable = refresh_unavailable_text,
                               .status = [](std::uint16_t) { return std::string(refresh_failed_text); },
                               .not_json = {}},
                              service_body_cap);
  auto reply = co_await std::move(sending);
  // Cancelled by a sign-out: whatever came back belongs to the account it
  // removes. A cancel after this check finds the permit held and waits for
  // the store below, which its deletion then undoes.
  if (stop->cancelled()) co_return fail(connect_text);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The renewed tokens stay in the store the old access token was in.
  co_return save_tokens(native, secrets, *reply, credentials::session_only(secrets, "github"), TokenSource::renewal);
}

}  // namespace

std::optional<std::uint64_t> parse_expiry(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool refresh_due(std::uint64_t expiry, std::int64_t now) {
  if (expiry == 0) return false;
  return expiry < base::saturating_add(base::clock_value(now), refresh_margin_ms);
}

std::uint64_t expiry_of(const nlohmann::json& reply, std::int64_t now) {
  if (!reply.is_object()) return 0;
  const auto found = reply.find("expires_in");
  if (found == reply.end()) return 0;
  std::uint64_t seconds = 0;
  if (found->is_number_unsigned()) {
    seconds = found->get<std::uint64_t>();
  } else if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    seconds = static_cast<std::uint64_t>(found->get<std::int64_t>());
  } else {
    return 0;
  }
  return base::saturating_add(base::clock_value(now), base::saturating_mul(seconds, 1000));
}

std::expected<void, std::string> save_tokens(state::Native& native, credentials::SecretStore& secrets,
                                             const nlohmann::json& reply, bool session_only, TokenSource source) {
  const auto* access = reply.is_object() && reply.contains("access_token") ? &reply["access_token"] : nullptr;
  if (!access || !access->is_string()) return fail(access_token_missing_text);
  QV_TRY_VOID(store_secret(secrets, "github", access->get_ref<const std::string&>(), session_only));
  const auto refresh = reply.find("refresh_token");
  if (refresh != reply.end() && refresh->is_string()) {
    QV_TRY_VOID(store_secret(secrets, "github-refresh", refresh->get_ref<const std::string&>(), session_only));
  } else if (source == TokenSource::sign_in) {
    // A refresh token left from an earlier sign-in would renew that
    // account's session in place of this one.
    QV_TRY_VOID(remove_secret(secrets, "github-refresh"));
  }
  const std::string expiry = std::to_string(expiry_of(reply, base::now()));
  QV_TRY(guard, native.db.lock());
  QV_TRY(stmt, (**guard).prepare(state::sql::save_github_expiry));
  QV_TRY_VOID(stmt->bind(1, std::string_view(expiry)));
  return stmt->run();
}

asio::awaitable<std::expected<base::SecretString, std::string>> token(state::Native& native,
                                                                      credentials::SecretStore& secrets) {
  auto waiting = native.token_refresh.lock();
  QV_CO_TRY(permit, co_await std::move(waiting));
  QV_CO_TRY(expiry, stored_expiry(native));
  if (refresh_due(*expiry, base::now())) {
    auto renewing = renew(native, secrets);
    QV_CO_TRY_VOID(co_await std::move(renewing));
  }
  auto secret = credentials::secret(secrets, "github");
  if (!secret) co_return fail(connect_text);
  auto value = secret->get_password();
  if (!value) co_return fail(connect_text);
  co_return std::move(*value);
}

}  // namespace quorvane_lib::github
