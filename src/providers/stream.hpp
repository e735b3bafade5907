#pragma once
// One streamed chat completion against one provider: the request checks
// (settings, conversation, tools, the live catalogue, the never-pay rule,
// tool capability, the key), the request itself, the relay of its events and
// the usage row. Nothing is ever retried or sent to another model.

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "credentials/secret.hpp"
#include "providers/sse.hpp"
#include "base/cancel.hpp"
#include "state/native.hpp"

namespace quorvane_lib::providers {

inline constexpr std::string_view cancelled_text = "Generation cancelled.";
inline constexpr std::string_view no_family_text = "This model is not in a supported model family.";
inline constexpr std::string_view nvidia_terms_text = "Confirm NVIDIA developer access terms in Settings first.";
inline constexpr std::string_view conversation_text = "Invalid or oversized conversation.";
inline constexpr std::string_view tool_list_text = "Invalid tool schema list.";
inline constexpr std::string_view consent_text = "Workspace sharing consent is required for coding agent requests.";
inline constexpr std::string_view no_models_text = "Catalog has no models";
inline constexpr std::string_view gone_text = "Model is no longer available in the provider catalog.";
inline constexpr std::string_view free_only_text =
    "Free-only lock blocked paid or unverified pricing. Refresh the model library.";
inline constexpr std::string_view never_paid_text =
    "Quorvane does not run paid inference. Paid models can be inspected after unlocking, but are never called.";
inline constexpr std::string_view no_tools_text = "This model has no verified tool-calling capability.";
inline constexpr std::string_view no_credential_text = "Provider credential is unavailable.";
inline constexpr std::string_view silent_text = "Provider stopped responding.";
inline constexpr std::string_view connection_text = "Provider connection failed.";
inline constexpr std::string_view rejected_text = "Provider rejected the credential or model access.";
inline constexpr std::string_view rate_limit_text =
    "Provider rate limit reached. Wait and retry, or select another eligible free model.";
inline constexpr std::string_view interrupted_text = "Provider stream interrupted.";
inline constexpr std::string_view no_marker_text =
    "Provider stream ended before its completion marker. Partial output was preserved.";

// The largest conversation sent, as compact JSON text.
inline constexpr std::size_t conversation_limit = 1'000'000;
// The most tool schemas one request carries.
inline constexpr std::size_t max_tools = 24;

// The request's time limits; tests shorten them.
struct StreamLimits {
  std::chrono::milliseconds head{std::chrono::seconds(180)};    // sending to the response head
  std::chrono::milliseconds idle{std::chrono::seconds(180)};    // between two reads of the body
  std::chrono::milliseconds total{std::chrono::seconds(1800)};  // the whole request, body included
};

struct ChatRequest {
  std::string id;
  std::string provider;
  std::string model;
  nlohmann::json messages;
  nlohmann::json tools;
};

// What a request needs of the program around it.
struct StreamServices {
  state::Native& native;
  credentials::SecretStore& secrets;
  asio::thread_pool& blocking;
  StreamLimits limits = {};
};

// "Provider returned HTTP <status>. No paid fallback was attempted."
std::string provider_status_text(std::uint16_t status);

// The chat-completions body, keys in byte order.
nlohmann::json request_body(const ChatRequest& request, std::uint32_t max_tokens);

// The checks, the request and the relay of an admitted request, in that
// order; nothing reaches the model service before every check has passed.
// `cancel` ends the relay at its next wait.
asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> inference(StreamServices services,
                                                                              const ChatRequest& request,
                                                                              base::Cancel cancel,
                                                                              const EventSink& send);

// The command: screens the provider and the model, admits the id, races the
// inference against the request's cancellation, removes the id and writes
// the usage row. Answers {"model", "usage"} or the error text.
asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> llm_stream(StreamServices services,
                                                                               ChatRequest request, EventSink send);

// The usage row of one ended request; failures of the row are ignored.
struct UsageRow {
  std::int64_t time = 0;
  std::string provider;
  std::string model;
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t latency = 0;
  bool failed = false;
};
void write_usage(state::Native& native, const UsageRow& row);

// A token count of a reported usage: a non-negative integer, else 0.
std::int64_t token_count(const nlohmann::ordered_json& usage, std::string_view key);

}  // namespace quorvane_lib::providers
