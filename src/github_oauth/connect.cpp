#include "github_oauth/connect.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

#include "base/cancel.hpp"
#include "base/json.hpp"
#include "base/try.hpp"
#include "github_oauth/loopback.hpp"
#include "platform/http.hpp"
#include "state/settings.hpp"

namespace quorvane_lib::github_oauth {

namespace {

using asio::ip::tcp;
using Answer = std::expected<nlohmann::json, std::string>;

using base::fail;

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// What the flow keeps beside its listeners.
struct Flow {
  state::Native& native;
  std::string client_id;
  std::string service_url;
  std::string expected_state;
  base::SecretString verifier;
  std::uint16_t port;
  SignInLimits limits;
  StoreTokens store;
  base::Cancel token;
  // When the wait for the browser ends; set as it starts.
  std::chrono::steady_clock::time_point deadline{};
};

// Whether the sign-in still waits for its callback: neither cancelled (by
// the user or a sign-out) nor past its limit.
bool still_open(const Flow& flow) {
  return !flow.token->cancelled() && std::chrono::steady_clock::now() < flow.deadline;
}

// The code for tokens, through the GitHub service.
asio::awaitable<std::expected<nlohmann::json, std::string>> exchange_code(Flow& flow, const std::string& code) {
  std::string base = flow.service_url;
  while (base.ends_with('/')) base.pop_back();
  if (!flow.native.client) co_return fail(exchange_unreachable_text);
  platform::http::Request request;
  request.method = "POST";
  request.url = base + "/auth/exchange";
  // Keys in this order (which is also their byte order).
  nlohmann::json body = nlohmann::json::object();
  body["code"] = code;
  body["code_verifier"] = flow.verifier.view();
  body["redirect_uri"] = redirect_address(flow.port);
  platform::http::set_json(request, body);
  if (auto& held = body["code_verifier"].get_ref<std::string&>(); !held.empty()) base::wipe(held);
  request.timeout = flow.limits.exchange;
  request.cancel = flow.token;
  auto opening = platform::http::open(*flow.native.client, std::move(request));
  auto opened = co_await std::move(opening);
  if (!opened) co_return fail(exchange_unreachable_text);
  const auto status = opened->head().status;
  if (status < 200 || status > 299) co_return fail(exchange_refused_text);
  auto reading = platform::http::read_all(*opened, std::size_t{1} << 20);
  auto text = co_await std::move(reading);
  if (!text) co_return fail(exchange_unreachable_text);
  auto parsed = base::parse_outside_json(*text);
  base::wipe(*text);
  if (!parsed) co_return fail(exchange_not_json_text);
  auto reply = std::move(*parsed);
  if (!reply.is_object() || !reply.contains("access_token") || !reply["access_token"].is_string()) {
    co_return fail(exchange_no_token_text);
  }
  co_return reply;
}

// Serves connections one after the other until one of them ends the
// sign-in: connected, declined, a failed exchange, or a failed accept.
asio::awaitable<Answer> serve(Flow& flow, Callback& server) {
  const std::string host = callback_host(flow.port);
  while (true) {
    auto accepting = accept(server);
    auto accepted = co_await std::move(accepting);
    if (!accepted) co_return std::unexpected(std::move(accepted.error()));
    tcp::socket connection = std::move(*accepted);
    std::error_code error;
    const auto peer = connection.remote_endpoint(error);
    if (error || !loopback_peer(peer.address())) {
      connection.close(error);
      continue;
    }
    auto reading = request(connection, flow.limits.read);
    auto read = co_await std::move(reading);
    if (!read || !*read) {
      auto answering = respond(connection, false, flow.limits.write);
      co_await std::move(answering);
      continue;
    }
    auto code = callback(**read, flow.expected_state, host);
    if (!code) {
      auto answering = respond(connection, false, flow.limits.write);
      co_await std::move(answering);
      if (code.error().declined) co_return std::unexpected(std::move(code.error().text));
      continue;
    }
    auto exchanging = exchange_code(flow, *code);
    auto reply = co_await std::move(exchanging);
    base::wipe(*code);
    Answer answer = nlohmann::json{{"status", "connected"}};
    // What ended the sign-in while it was busy here reads as itself: a
    // cancel (from the user or a sign-out) whatever it broke off, and the
    // limit as the time-out.
    const auto ended = [&flow] { return fail(flow.token->cancelled() ? cancelled_text : timed_out_text); };
    if (!still_open(flow)) {
      answer = ended();
    } else if (!reply) {
      answer = std::unexpected(std::move(reply.error()));
    } else {
      // Stored under the renewal permit that a sign-out holds too, and only
      // while this sign-in is still open: a renewal of the earlier account
      // under way ends (and stores) first, so it cannot put that account
      // back over this one, and a sign-out that came first stays signed out.
      auto waiting = flow.native.token_refresh.lock();
      auto permit = co_await std::move(waiting);
      if (!permit) {
        answer = std::unexpected(std::move(permit.error()));
      } else if (!still_open(flow)) {
        answer = ended();
      } else if (auto stored = flow.store(*reply); !stored) {
        answer = std::unexpected(std::move(stored.error()));
      }
    }
    if (reply && reply->contains("access_token")) base::wipe((*reply)["access_token"].get_ref<std::string&>());
    if (reply && reply->contains("refresh_token") && (*reply)["refresh_token"].is_string()) {
      base::wipe((*reply)["refresh_token"].get_ref<std::string&>());
    }
    auto answering = respond(connection, answer.has_value(), flow.limits.write);
    co_await std::move(answering);
    co_return answer;
  }
}

// Steps 4 on, on one strand: the listeners, the browser, the wait.
asio::awaitable<Answer> run_flow(Flow& flow, const platform::Shell& shell) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  QV_CO_TRY(server, bind(executor, flow.port));
  auto pkce = make_pkce();
  flow.expected_state = pkce.state;
  flow.verifier = std::move(pkce.verifier);
  const std::string address =
      authorize_address(flow.client_id, flow.port, flow.expected_state, challenge(flow.verifier.view()));
  if (!shell.open_url || !shell.open_url(address)) co_return fail(no_browser_text);

  flow.deadline = std::chrono::steady_clock::now() + flow.limits.wait;
  asio::steady_timer timer(executor, flow.deadline);
  auto cancel_wait = flow.token->wait();
  auto time_wait = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto serving = serve(flow, *server);
  auto raced = co_await (std::move(cancel_wait) || std::move(time_wait) || std::move(serving));
  if (raced.index() == 0) co_return fail(cancelled_text);
  if (raced.index() == 1) co_return fail(timed_out_text);
  co_return std::move(std::get<2>(raced));
}

}  // namespace

FlowGuard::~FlowGuard() {
  auto slot = native_->sign_in.lock();
  if (slot) (**slot).reset();
}

asio::awaitable<std::expected<nlohmann::json, std::string>> github_oauth_connect(state::Native& native,
                                                                                 const platform::Shell& shell,
                                                                                 StoreTokens store,
                                                                                 SignInLimits limits) {
  std::string client_id;
  {
    QV_CO_TRY(settings, native.settings());
    if (blank(settings->github_client_id)) co_return fail(no_client_id_text);
    client_id = settings->github_client_id;
  }
  QV_CO_TRY(settings, native.settings());
  if (!settings->github_service_url.starts_with("https://")) co_return fail(no_service_text);

  auto token = base::CancelToken::make();
  std::optional<FlowGuard> guard;
  {
    QV_CO_TRY(slot, native.sign_in.lock());
    if (**slot) co_return fail(already_open_text);
    **slot = token;
    guard.emplace(native);
  }
  Flow flow{native,           client_id, settings->github_service_url, {}, {}, native.sign_in_port, limits,
            std::move(store), token};
  // The listeners, the reads, the timer and the cancellation's wake-up
  // share one strand; everything of the flow is closed when it returns.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto running = asio::co_spawn(strand, run_flow(flow, shell), asio::use_awaitable);
  auto answer = co_await std::move(running);
  flow.verifier.clear();
  co_return answer;
}

}  // namespace quorvane_lib::github_oauth
