/*
 * Runs one chat request from admission to usage row. llm_stream starts screened_stream on a
 * strand; that registers the id, races inference against the cancel token, then releases the id
 * and stores the row. inference builds the checked request, opens it and lets relay feed the
 * body's chunks to relay_bytes, which hands events to the caller's sink. Failures travel back as
 * texts in an Outcome, and one token is shared by the registry, the HTTP request and the relay
 * loop.
 */
#include "providers/stream.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "credentials/secret.hpp"
#include "base/json_text.hpp"
#include "base/secret_string.hpp"
#include "base/try.hpp"
#include "providers/catalog.hpp"
#include "providers/family.hpp"
#include "providers/price.hpp"
#include "providers/records.hpp"
#include "providers/requests.hpp"
#include "state/errors.hpp"
#include "state/settings.hpp"
#include "state/sql.hpp"

namespace quorvane_lib::providers {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace http = platform::http;
using Outcome = std::expected<ordered_json, std::string>;

using base::fail;

// An empty list counts as no tools: with [] the consent and capability checks are skipped and the
// body gets no "tools" member.
bool has_tools(const json& tools) { return tools.is_array() && !tools.empty(); }

// Steps of the checks that need no network.
std::expected<void, std::string> check_request(const state::Settings& settings, const ChatRequest& request) {
  if (request.provider == "nvidia" && !settings.nvidia_developer_access) return fail(nvidia_terms_text);
  // The limit counts bytes of the written JSON, so escapes and punctuation count too; exactly
  // 1,000,000 still passes. A value that is no array is refused before anything is written.
  if (!request.messages.is_array() || base::json_text::write(request.messages).size() > conversation_limit) {
    return fail(conversation_text);
  }
  const auto& tools = request.tools;
  if (!tools.is_null() && !tools.is_array()) return fail(tool_list_text);
  if (has_tools(tools)) {
    // Consent first: a user who has not agreed learns that before the count.
    if (!settings.share_workspace) return fail(consent_text);
    if (tools.size() > max_tools) return fail(tool_list_text);
  }
  if (!family(request.model)) return fail(no_family_text);
  return {};
}

// The entry of the catalogue the request may use.
std::expected<json, std::string> catalog_entry(const json& reply, const state::Settings& settings,
                                               const ChatRequest& request) {
  // For a reply that is no object, `data` is just a placeholder: the test below stops at its first
  // condition and doesn't look at it.
  const auto data = reply.is_object() ? reply.find("data") : reply.end();
  if (!reply.is_object() || data == reply.end() || !data->is_array()) return fail(no_models_text);
  const json* found = nullptr;
  // The first object with the exact id wins. Entries that are no objects or carry no text id are
  // passed over, not treated as errors.
  for (const auto& entry : *data) {
    if (!entry.is_object()) continue;
    const auto id = entry.find("id");
    if (id != entry.end() && id->is_string() && id->get_ref<const std::string&>() == request.model) {
      found = &entry;
      break;
    }
  }
  if (!found) return fail(gone_text);
  if (request.provider == "openrouter") {
    const auto pricing = found->find("pricing");
    // Missing pricing is handed over as null. A model that doesn't count as free is refused with
    // the lock on or off; `free_only` just picks the text the user sees.
    if (!free(pricing != found->end() ? *pricing : json())) {
      return fail(settings.free_only ? free_only_text : never_paid_text);
    }
  }
  if (has_tools(request.tools)) {
    const auto record = model_metadata(*found, request.provider);
    const auto capabilities = record.find("capabilities");
    const bool tools = capabilities != record.end() && capabilities->is_array() &&
                       std::find(capabilities->begin(), capabilities->end(), json("tools")) != capabilities->end();
    if (!tools) return fail(no_tools_text);
  }
  return *found;
}

// The timeout flag is read in the default branch only, so an error of the cancelled kind is
// reported as a cancel even when that flag is set.
std::string_view open_failure(const http::Error& error) {
  switch (error.kind) {
    case http::ErrorKind::head_timeout: return silent_text;
    case http::ErrorKind::cancelled: return cancelled_text;
    default: return error.timeout ? silent_text : connection_text;
  }
}

// A 403 blames the credential or model access, a 429 the rate limit, while a 302 or 500 gets the
// general text with its number.
std::expected<void, std::string> check_status(std::uint16_t status) {
  if (status >= 200 && status <= 299) return {};
  if (status == 401 || status == 403) return fail(rejected_text);
  if (status == 429) return fail(rate_limit_text);
  return std::unexpected(provider_status_text(status));
}

// The provider's key, read again for the request (the store's wiped copy
// released here, the request's own when its transfer ends).
asio::awaitable<std::expected<base::SecretString, std::string>> provider_key(StreamServices services,
                                                                             const std::string& provider) {
  // Only a failure of this lookup matters here, and its own text is passed on. Below, a failed
  // read, a missing key and an empty key all give one and the same text.
  if (auto handle = credentials::secret(services.secrets, provider); !handle) {
    co_return std::unexpected(std::move(handle).error());
  }
  auto key = co_await credentials::read_secret(services.secrets, services.blocking, provider);
  if (!key || !*key || (**key).empty()) co_return fail(no_credential_text);
  co_return base::SecretString((**key).view());
}

// Every check, in order, and the request they allow; nothing has been sent
// to the model service yet.
asio::awaitable<std::expected<http::Request, std::string>> checked_request(StreamServices services,
                                                                           const ChatRequest& request) {
  auto& native = services.native;
  QV_CO_TRY(settings, native.settings());
  QV_CO_TRY(checked, check_request(*settings, request));
  // inference dereferences the client without a test of its own and relies on this one.
  if (!native.client) co_return fail(connection_text);
  std::string provider = request.provider;
  auto fetched = co_await catalog(std::move(provider), *native.client, services.secrets, services.blocking);
  QV_CO_TRY(reply, std::move(fetched));
  QV_CO_TRY(entry, catalog_entry(*reply, *settings, request));
  QV_CO_TRY(endpoint, base(request.provider));

  http::Request post;
  post.method = "POST";
  post.url = std::string(*endpoint) + "/chat/completions";
  post.headers.push_back({"X-Title", "Quorvane"});
  post.body = base::json_text::write(request_body(request, settings->max_output_tokens));
  post.content_type = "application/json";
  // Read after the other checks, so a request they refuse doesn't get this far. The key is then
  // moved into the request, not kept here.
  auto key = co_await provider_key(services, request.provider);
  if (!key) co_return std::unexpected(std::move(key).error());
  http::set_bearer(post, std::move(*key));
  co_return post;
}

// Reads the body until "[DONE]", each read raced against the idle timer
// and the request's token.
asio::awaitable<Outcome> relay(http::Stream& stream, const ChatRequest& request, const base::Cancel& cancel,
                               const EventSink& send, std::chrono::milliseconds idle) {
  using namespace asio::experimental::awaitable_operators;
  Relay relay(request.model);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!relay.done) {
    // A new expiry for each read makes `idle` a limit on the gap between chunks: a ten-minute body
    // passes as long as no single wait reaches the default 180 seconds.
    timer.expires_after(idle);
    // The index follows the order of the operands: 0 the chunk, 1 the timer, 2 the token. The
    // first to finish cancels the other two. Reordering the race means changing the tests below.
    auto next = co_await (http::next_chunk(stream) || timer.async_wait(asio::use_awaitable) || cancel->wait());
    if (next.index() == 1) co_return fail(silent_text);
    if (next.index() == 2) co_return fail(cancelled_text);
    auto& chunk = std::get<0>(next);
    if (!chunk) co_return fail(chunk.error().kind == http::ErrorKind::cancelled ? cancelled_text : interrupted_text);
    // An empty result marks the end of the body. The loop runs only while "[DONE]" is unread, so
    // the answer counts as cut off, though its events were already sent.
    if (!*chunk) co_return fail(no_marker_text);
    QV_CO_TRY(relayed, relay_bytes(relay, **chunk, send));
  }
  // The rest of the body is not wanted: the caller drops the connection.
  if (!send(ordered_json{{"done", true}})) co_return fail(receiver_closed_text);
  co_return stream_result(relay);
}

}  // namespace

std::string provider_status_text(std::uint16_t status) {
  return "Provider returned HTTP " + std::to_string(status) + ". No paid fallback was attempted.";
}

json request_body(const ChatRequest& request, std::uint32_t max_tokens) {
  json body = json::object();
  body["max_tokens"] = max_tokens;
  body["messages"] = request.messages;
  body["model"] = request.model;
  if (request.provider == "openrouter") {
    // A zero price ceiling and no fallbacks: the service itself refuses to
    // bill, whatever its catalogue said a moment ago.
    body["provider"] = {
        {"allow_fallbacks", false},
        {"max_price", {{"completion", 0}, {"image", 0}, {"prompt", 0}, {"request", 0}}},
        {"require_parameters", true},
    };
  }
  body["stream"] = true;
  body["stream_options"] = {{"include_usage", true}};
  if (has_tools(request.tools)) body["tools"] = request.tools;
  return body;
}

asio::awaitable<Outcome> inference(StreamServices services, const ChatRequest& request, base::Cancel cancel,
                                   const EventSink& send) {
  auto prepared = co_await checked_request(services, request);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  prepared->timeout = services.limits.total;
  prepared->head_timeout = services.limits.head;
  // The transfer and relay get the same token, so one cancel reaches both the opening and the
  // reading.
  prepared->cancel = cancel;
  auto opened = co_await http::open(*services.native.client, std::move(*prepared));
  if (!opened) co_return fail(open_failure(opened.error()));
  QV_CO_TRY(status, check_status(opened->head().status));
  // relay only borrows the stream, which lives in this frame until the wait is over and is dropped
  // on return, read to its end or not.
  auto relayed = co_await relay(*opened, request, cancel, send, services.limits.idle);
  co_return relayed;
}

std::int64_t token_count(const ordered_json& usage, std::string_view key) {
  if (!usage.is_object()) return 0;
  const auto value = usage.find(key);
  if (value == usage.end()) return 0;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    // A value above the signed range becomes 0 instead of turning negative: 9223372036854775807 is
    // kept, 9223372036854775808 gives 0.
    return n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(n) : 0;
  }
  // A count of -5 gives 0 here. 12.0 is a floating-point number to the JSON library, so it falls
  // through to the last return.
  if (value->is_number_integer()) return std::max<std::int64_t>(0, value->get<std::int64_t>());
  return 0;
}

void write_usage(state::Native& native, const UsageRow& row) {
  auto db = native.db.lock();
  if (!db) return;
  auto statement = (**db).prepare(state::sql::insert_usage);
  if (!statement) return;
  // Binding stops at the first failure, and the row is then dropped instead of being stored with
  // gaps.
  const bool bound = statement->bind(1, row.time) && statement->bind(2, row.provider) &&
                     statement->bind(3, row.model) && statement->bind(4, row.input) && statement->bind(5, row.output) &&
                     statement->bind(6, row.latency) && statement->bind(7, std::int64_t{row.failed ? 1 : 0});
  if (bound) (void)statement->run();
}

namespace {

// Releases a request's id when the stream unwinds past it.
struct RequestRelease {
  // Null once the owner has taken over the release; the destructor then does nothing.
  state::Native* native;
  std::string id;
  RequestRelease(state::Native& native, std::string id) : native(&native), id(std::move(id)) {}
  // A copy would release the same id a second time.
  RequestRelease(const RequestRelease&) = delete;
  RequestRelease& operator=(const RequestRelease&) = delete;
  ~RequestRelease() {
    if (native) (void)release_request(*native, id);
  }
};

asio::awaitable<Outcome> screened_stream(StreamServices services, ChatRequest request, EventSink send) {
  using namespace asio::experimental::awaitable_operators;
  // Both screens come before the registration, so a refusal here takes no slot and writes no row.
  // The endpoint is only tested; checked_request looks it up again for the URL.
  QV_CO_TRY(endpoint, base(request.provider));
  if (!family(request.model)) co_return fail(no_family_text);
  QV_CO_TRY(cancel, register_request(services.native, request.id));
  // Taken after admission, so the latency covers the catalogue fetch and the key read as well as
  // the stream.
  const auto started = state::now();

  // Stands when the token wins the race (index 1), as there is no result from inference then.
  Outcome outcome = fail(cancelled_text);
  {
    // A failure inside must not leave the id counting toward the limit.
    RequestRelease unwinding{services.native, request.id};
    auto raced = co_await (inference(services, request, *cancel, send) || (*cancel)->wait());
    if (raced.index() == 0) outcome = std::move(std::get<0>(raced));
    // The explicit release below takes over, since it can report an error and a destructor can't.
    // Erasing twice could remove the entry of a newer request that has taken the same id in
    // between.
    unwinding.native = nullptr;
  }

  // Comes before the database work, so a slow write doesn't hold a slot.
  QV_CO_TRY(released, release_request(services.native, request.id));
  UsageRow row;
  row.time = started;
  row.provider = request.provider;
  row.model = request.model;
  // If the clock is set back during the request, say from 5000 to 4800, the latency is 0 and not
  // -200.
  row.latency = std::max<std::int64_t>(0, state::now() - started);
  row.failed = !outcome;
  // A failed request keeps the zero counts of UsageRow, even if a usage event arrived before the
  // failure.
  if (outcome) {
    const auto usage = outcome->find("usage");
    if (usage != outcome->end()) {
      row.input = token_count(*usage, "prompt_tokens");
      row.output = token_count(*usage, "completion_tokens");
    }
  }
  write_usage(services.native, row);
  co_return outcome;
}

}  // namespace

asio::awaitable<Outcome> llm_stream(StreamServices services, ChatRequest request, EventSink send) {
  // The races inside (body, idle timer, token) complete and cancel each
  // other's waits; on a strand of its own none of that runs on two worker
  // threads at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // The request and the sink are moved into the parameters of screened_stream, so its frame owns
  // them while inference and relay work on references to them.
  auto answer = co_await asio::co_spawn(strand, screened_stream(services, std::move(request), std::move(send)),
                                        asio::use_awaitable);
  co_return answer;
}

}  // namespace quorvane_lib::providers
