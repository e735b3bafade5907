/*
 * Plays a chat model service for tests from a list of scripted steps. Small builders turn text or
 * a tool call into event-stream chunks, and stream_reply closes each such stream with the usage
 * and end marker. ScriptedModel registers two routes on its provider at construction; the
 * completion route records each request body under a mutex, and the body's position in that record
 * picks the step that answers. connect_scripted_key drives the Settings page until the key is
 * verified against the catalogue route.
 */
#include "support/scripted_model.hpp"

#include "support/workbench.hpp"

namespace quorvane_test {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Holds exactly one model, because connect_scripted_key waits for the text "1 models available".
const std::string catalogue = std::string(R"json({"data": [{"id": ")json") + scripted_model_id + R"json(",
  "name": "GPT OSS 20B (free)", "context_length": 131072, "supported_parameters": ["tools"],
  "pricing": {"prompt": "0", "completion": "0"}}]})json";

std::string sse(const json& data) { return "data: " + data.dump() + "\n\n"; }

// Without `finish` the finish_reason field is left out altogether rather than sent as null.
json choice(json delta, const char* finish = nullptr) {
  json entry = {{"index", 0}, {"delta", std::move(delta)}};
  if (finish) entry["finish_reason"] = finish;
  return {{"choices", json::array({std::move(entry)})}, {"model", scripted_model_id}};
}

}  // namespace

std::string text_event(const std::string& text) { return sse(choice({{"content", text}})); }

FakeReply stream_reply(std::vector<FakeChunk> chunks) {
  FakeReply reply;
  reply.headers.emplace_back("Content-Type", "text/event-stream");
  reply.framing = FakeFraming::chunked;
  // The usage event carries an empty choices list, so it adds no text, and the end marker travels
  // in the same chunk.
  chunks.push_back({sse({{"choices", json::array()}, {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 3}}}}) +
                    "data: [DONE]\n\n"});
  reply.body = std::move(chunks);
  return reply;
}

FakeReply text_reply(const std::vector<std::string>& pieces, std::chrono::milliseconds gap) {
  std::vector<FakeChunk> chunks;
  // The first piece goes out without delay: three pieces with a gap of 50 ms get delays of 0, 50
  // and 50 ms.
  for (const auto& piece : pieces) chunks.push_back({text_event(piece), chunks.empty() ? 0ms : gap});
  return stream_reply(std::move(chunks));
}

FakeReply call_reply(const std::string& id, const std::string& name, const json& args) {
  // The arguments in two fragments, as providers send them.
  const auto text = args.dump();
  // For {"path":"a"}, 12 characters, the fragments are {"path and ":"a"}, so neither parses alone
  // and the receiver has to join them.
  const auto half = text.size() / 2;
  const json first = {{"index", 0},
                      {"id", id},
                      {"type", "function"},
                      {"function", {{"name", name}, {"arguments", text.substr(0, half)}}}};
  // Only the shared index 0 ties this fragment to the first; the id and the name are not sent
  // again.
  const json second = {{"index", 0}, {"function", {{"arguments", text.substr(half)}}}};
  return stream_reply(
      {{sse(choice({{"tool_calls", json::array({first})}})) + sse(choice({{"tool_calls", json::array({second})}})) +
        sse(choice(json::object(), "tool_calls"))}});
}

std::vector<json> tool_results(const json& body) {
  std::vector<json> out;
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return out;
  for (const auto& message : body["messages"]) {
    if (message.is_object() && message.value("role", "") == "tool") {
      // Content that is not JSON becomes a discarded value instead of throwing, so results keep
      // the order and number of the tool messages.
      out.push_back(json::parse(message.value("content", ""), nullptr, false));
    }
  }
  return out;
}

ScriptedModel::ScriptedModel(std::vector<Step> steps) : steps_(std::move(steps)) { listen(); }

ScriptedModel::ScriptedModel(EveryTurn, Step step) : steps_{std::move(step)}, repeat_(true) { listen(); }

// Runs in the constructor bodies, when the members the handlers reach through `this` exist.
// provider_ is declared last and so destroyed first, before the mutex and the lists.
void ScriptedModel::listen() {
  provider_.route("GET", "/api/v1/models", [](const FakeRequest& request) {
    if (request.header("authorization") != std::string("Bearer ") + scripted_model_key) {
      return FakeReply::text(401, R"({"error": "bad key"})");
    }
    return FakeReply::text(200, catalogue, "application/json");
  });
  provider_.route("POST", "/api/v1/chat/completions", [this](const FakeRequest& request) {
    // A body that does not parse is still recorded, as a discarded value, and still uses up a
    // turn.
    auto body = json::parse(request.body, nullptr, false);
    std::size_t turn = 0;
    {
      // Storing the body and taking its index under one lock gives simultaneous requests different
      // turns. The step runs after the lock is released, so it may call bodies() itself.
      std::lock_guard lock(mutex_);
      bodies_.push_back(body);
      turn = bodies_.size() - 1;
    }
    if (repeat_) return steps_.front()(body, turn);
    if (turn >= steps_.size()) return FakeReply::text(500, R"({"error": "the script has no more steps"})");
    return steps_[turn](body, turn);
  });
}

std::vector<json> ScriptedModel::bodies() const {
  std::lock_guard lock(mutex_);
  return bodies_;
}

bool connect_scripted_key(webdriver::Session& session) {
  using webdriver::wait_for;
  session.click(session.find(".sidebar button[aria-label='Settings']"));
  if (!wait_for(session, workbench::shows("Make it your workbench."))) return false;
  const std::string mark_card = R"js(
    const cards = [...document.querySelectorAll(".provider-card")];
    for (const card of cards) card.setAttribute("data-qv-card", card.querySelector("h3").textContent);
    return !!document.querySelector("[data-qv-card=OpenRouter]");
  )js";
  // Each card is tagged with its heading's text, as a CSS selector cannot pick an element by its
  // text; the selectors below depend on the tag.
  if (!wait_for(session, mark_card)) return false;
  session.click(session.find("[data-qv-card=OpenRouter] select option[value=session]"));
  // The session-only choice has to show in the page before the key is typed and submitted.
  if (!wait_for(session, "return document.querySelector('[data-qv-card=OpenRouter] select').value === 'session';")) {
    return false;
  }
  session.send_keys(session.find("[data-qv-card=OpenRouter] input[aria-label='OpenRouter API key']"),
                    scripted_model_key);
  if (!workbench::click_text(session, "button", "Connect", "[data-qv-card=OpenRouter]")) return false;
  return wait_for(session, workbench::shows("Connection verified · 1 models available"));
}

}  // namespace quorvane_test
