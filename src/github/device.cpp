/*
 * Signs a user in through GitHub's device flow, with two commands that share one slot,
 * Native::device. github_device_start fetches a code and replaces whatever the slot held.
 * github_device_poll lets poll_step decide under the lock whether a request may go out, then works
 * on a copy of the flow, so the slot is not locked during a network wait. Because the slot can
 * change meanwhile, same_flow is asked again before an answer is applied to it. Times are in
 * milliseconds, intervals and lifetimes in seconds.
 */
#include "github/device.hpp"

#include <algorithm>
#include <limits>

#include "base/clock.hpp"
#include "base/try.hpp"
#include "git/host.hpp"
#include "github/api.hpp"
#include "github/repositories.hpp"
#include "github/sign_out.hpp"
#include "github/token.hpp"
#include "state/settings.hpp"

namespace quorvane_lib::github {

using nlohmann::json;
namespace http = platform::http;

namespace {

using base::fail;

// A missing key, a negative number, a fraction or a text all give none, so callers fall back to
// their default instead of failing on an odd reply.
std::optional<std::uint64_t> member(const json& state, std::string_view key) {
  if (!state.is_object()) return std::nullopt;
  const auto found = state.find(key);
  return found != state.end() ? non_negative(*found) : std::nullopt;
}

std::uint64_t interval_s(const json& state) { return member(state, "interval").value_or(default_interval_s); }

// When the next poll may go out, `seconds` after `now` at most a bounded wait.
std::uint64_t after(std::int64_t now, std::uint64_t seconds) {
  // The cap comes before the conversion to milliseconds: from a clock value of 1,000,000, an
  // interval of 5 gives 1,005,000 and one of 900 gives 1,060,000.
  return base::saturating_add(base::clock_value(now),
                              base::saturating_mul(std::min(seconds, longest_interval_s), 1000));
}

std::string web_url(std::string_view path) {
  return "https://" + std::string(git::github_web_host) + std::string(path);
}

http::Request web_form(std::string_view path, const std::vector<std::pair<std::string, std::string>>& fields) {
  http::Request request;
  request.method = "POST";
  request.url = web_url(path);
  // GitHub's web endpoints answer form-encoded unless JSON is asked for, and the replies are read
  // as JSON.
  request.headers.push_back({"Accept", "application/json"});
  http::set_form(request, fields);
  return request;
}

std::string trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// `reply` has to be an object, which github_device_start checks first: setting a key on an array
// or a text throws. The first poll waits one interval too.
json device_state(json reply, bool session_only, std::int64_t now) {
  reply["started"] = base::clock_value(now);
  reply["sessionOnly"] = session_only;
  reply["nextPoll"] = after(now, interval_s(reply));
  return reply;
}

// Copies a fixed list of keys, so a further field in GitHub's reply does not reach the answer by
// itself.
json device_code_answer(const json& reply) {
  json answer = json::object();
  for (const char* key : {"expires_in", "interval", "user_code", "verification_uri"}) {
    const auto found = reply.find(key);
    answer[key] = found != reply.end() ? *found : json();
  }
  return answer;
}

PollStep poll_step(std::optional<json>& slot, std::int64_t now) {
  if (!slot) return {PollStep::not_started, {}};
  json& state = *slot;
  // Without a positive clock reading the lifetime cannot be judged, so the expiry check is
  // skipped.
  if (now > 0) {
    const std::uint64_t started = member(state, "started").value_or(0);
    const std::uint64_t lifetime = member(state, "expires_in").value_or(default_lifetime_s);
    // A flow started at 1,000,000 with the default 900 seconds is still alive at 1,900,000 and
    // expires at 1,900,001.
    if (base::clock_value(now) > base::saturating_add(started, base::saturating_mul(lifetime, 1000))) {
      // `state` refers into the slot and is dead from here on.
      slot.reset();
      return {PollStep::expired, {}};
    }
  }
  if (const auto next = member(state, "nextPoll"); next && *next > base::clock_value(now))
    return {PollStep::too_early, {}};
  // Moved forward before the request is sent, so a second poll arriving during the network wait is
  // told too_early.
  state["nextPoll"] = after(now, interval_s(state));
  return {PollStep::send, state};
}

// Compares only the code and the start time, since other polls may change nextPoll and the
// interval of the same flow. A flow lacking either key matches nothing.
bool same_flow(const std::optional<json>& slot, const json& flow) {
  if (!slot || !slot->is_object() || !flow.is_object()) return false;
  for (const char* key : {"device_code", "started"}) {
    const auto a = slot->find(key);
    const auto b = flow.find(key);
    if (a == slot->end() || b == flow.end() || *a != *b) return false;
  }
  return true;
}

void after_refusal(std::optional<json>& slot, std::string_view code, std::int64_t now) {
  if (!slot) return;
  if (code == "slow_down") {
    const auto interval = member(*slot, "interval");
    // Without a usable interval the result is 10, the default 5 plus 5. An interval of 58 becomes
    // 63 in the state, while after() still waits only 60.
    const std::uint64_t slower = interval ? base::saturating_add(*interval, 5) : 10;
    (*slot)["interval"] = slower;
    (*slot)["nextPoll"] = after(now, slower);
  } else if (code == "access_denied" || code == "expired_token") {
    slot.reset();
  }
}

asio::awaitable<std::expected<json, std::string>> github_device_start(state::Native& native, bool session_only) {
  QV_CO_TRY(settings, native.settings());
  if (trimmed(settings->github_client_id).empty()) co_return fail(configure_client_id_text);
  auto sending = request_json(native, web_form("/login/device/code", {{"client_id", settings->github_client_id}}),
                              {.unreachable = start_failed_text, .status = {}, .not_json = {}}, service_body_cap);
  QV_CO_TRY(reply, co_await std::move(sending));
  const auto code = reply->is_object() ? reply->find("device_code") : reply->end();
  // Refused before the slot is touched, so a failed start leaves an earlier flow open.
  if (!reply->is_object() || code == reply->end() || !code->is_string()) co_return fail(device_rejected_text);
  // Has to come before the next line, which moves the reply away.
  json answer = device_code_answer(*reply);
  json state = device_state(std::move(*reply), session_only, base::now());
  QV_CO_TRY(slot, native.device.lock());
  **slot = std::move(state);
  co_return answer;
}

asio::awaitable<std::expected<json, std::string>> github_device_poll(state::Native& native,
                                                                     credentials::SecretStore& secrets) {
  json flow;
  {
    QV_CO_TRY(slot, native.device.lock());
    auto step = poll_step(**slot, base::now());
    switch (step.kind) {
      case PollStep::not_started: co_return fail(start_first_text);
      case PollStep::expired: co_return fail(code_expired_text);
      // Not an error: the caller gets a pending status and can simply ask again later.
      case PollStep::too_early: co_return json{{"status", "authorization_pending"}};
      case PollStep::send: flow = std::move(step.flow); break;
    }
  }
  QV_CO_TRY(settings, native.settings());
  const auto code = flow.find("device_code");
  if (code == flow.end() || !code->is_string()) co_return fail(device_code_missing_text);
  auto sending = request_json(
      native,
      web_form("/login/oauth/access_token", {{"client_id", settings->github_client_id},
                                             {"device_code", code->get<std::string>()},
                                             {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}}),
      {.unreachable = poll_failed_text, .status = {}, .not_json = {}}, service_body_cap);
  QV_CO_TRY(reply, co_await std::move(sending));

  const auto access = reply->is_object() ? reply->find("access_token") : reply->end();
  if (reply->is_object() && access != reply->end() && access->is_string()) {
    // Stored only while this flow is still the open one, and under the
    // renewal permit that a sign-out holds too: a poll answered after a
    // sign-out, or after a new start, signs nobody in.
    auto waiting = native.token_refresh.lock();
    QV_CO_TRY(permit, co_await std::move(waiting));
    {
      QV_CO_TRY(slot, native.device.lock());
      if (!same_flow(**slot, flow)) co_return fail(start_first_text);
    }
    const bool session_only = flow["sessionOnly"] == json(true);
    // Saved before the slot is cleared, so a failed save returns its error with the flow still in
    // place.
    QV_CO_TRY_VOID(save_tokens(native, secrets, *reply, session_only));
    QV_CO_TRY_VOID(clear_push_grants(native));
    // The slot was unlocked during the save, so a new start may have replaced the flow; only the
    // finished one is cleared.
    QV_CO_TRY(slot, native.device.lock());
    if (same_flow(**slot, flow)) (**slot).reset();
    co_return json{{"status", "connected"}};
  }

  const auto error = reply->is_object() ? reply->find("error") : reply->end();
  // A reply with neither a token nor an error text becomes "unknown_error", which after_refusal
  // ignores, so the flow stays open.
  const std::string status =
      reply->is_object() && error != reply->end() && error->is_string() ? error->get<std::string>() : "unknown_error";
  QV_CO_TRY(slot, native.device.lock());
  // A refusal of a flow that has since been replaced or ended changes
  // nothing of the one open now.
  if (same_flow(**slot, flow)) after_refusal(**slot, status, base::now());
  co_return json{{"status", status}};
}

}  // namespace quorvane_lib::github
