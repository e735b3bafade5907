/*
 * Turns an agent's chat-completions request into a Turn that a test script can branch on, and
 * builds the event-stream answers the script returns. read_turn does the parsing; say and
 * call_tools wrap JSON deltas as events, append the shared ending and pass the whole text to
 * stream for one chunked reply. No state is kept between requests: an agent's progress is counted
 * anew from the messages each request carries.
 */
#include "support/fake_model_script.hpp"

namespace quorvane_test::fake_model {

using nlohmann::json;

namespace {

// Anything but a string, including the null that stands in for an absent field, reads as empty
// text instead of throwing.
std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::string event(const json& data) {
  // The replace handler swaps invalid UTF-8 for U+FFFD; the default handler would make dump throw.
  return "data: " + data.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
}

json delta(const std::string& model, json fields) {
  return {{"model", model}, {"choices", json::array({{{"index", 0}, {"delta", std::move(fields)}}})}};
}

// The last events of every answer: the finish reason, the usage, the marker.
std::string ending(const std::string& model, const std::string& reason) {
  json finish = {{"model", model},
                 {"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", reason}}})}};
  // The usage event has an empty choices array, so a reader that takes choices[0] of every event
  // would fail here.
  json usage = {{"model", model},
                {"choices", json::array()},
                {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 20}, {"total_tokens", 120}}}};
  return event(finish) + event(usage) + "data: [DONE]\n\n";
}

// Splits at spaces into about three pieces, so the page sees several tokens.
std::vector<std::string> fragments(const std::string& text) {
  std::vector<std::string> out;
  // The added 1 keeps a piece from being empty. "one two three four" has 18 bytes, so piece is 7:
  // the first cut falls on the space at 7, the second moves from 14 to the end, giving "one two"
  // and " three four". Cutting only at spaces also keeps multi-byte characters whole. Empty text
  // gives no pieces.
  const std::size_t piece = text.size() / 3 + 1;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.size(), start + piece);
    while (end < text.size() && text[end] != ' ') ++end;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

FakeReply stream(std::string body) {
  FakeReply reply;
  reply.headers.emplace_back("Content-Type", "text/event-stream");
  reply.framing = FakeFraming::chunked;
  reply.body.push_back({std::move(body)});
  return reply;
}

}  // namespace

std::optional<Turn> read_turn(const FakeRequest& request) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which is not an object
  // and so ends in nullopt below.
  const auto body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return std::nullopt;
  Turn turn;
  turn.messages = body["messages"];
  if (body.contains("tools") && body["tools"].is_array()) {
    for (const auto& tool : body["tools"]) {
      if (tool.is_object() && tool.contains("function") && tool["function"].is_object()) {
        // A function without a text name still takes a place, as an empty string.
        turn.tools.push_back(text_of(tool["function"].value("name", json())));
      }
    }
  }
  bool system_seen = false;
  for (const auto& message : turn.messages) {
    if (!message.is_object()) continue;
    const auto role = text_of(message.value("role", json()));
    const auto content = text_of(message.value("content", json()));
    if (role == "system" && !system_seen) {
      system_seen = true;
      // Only the first system message decides this; later ones match no branch and are skipped.
      turn.subagent = content.find("You are a subagent.") != std::string::npos;
    } else if (role == "user" && turn.task.empty() && turn.steps == 0) {
      // User messages after the first assistant message, or after a non-empty task, leave the task
      // alone.
      turn.task = content;
    } else if (role == "assistant") {
      ++turn.steps;
    } else if (role == "tool") {
      const auto parsed = json::parse(content, nullptr, false);
      // Each tool message adds one result, so positions match the order of the answers:
      // {"ok":true} becomes an object, while plain done stays a string.
      turn.results.push_back(parsed.is_discarded() ? json(content) : parsed);
    }
  }
  return turn;
}

FakeReply say(const std::string& model, const std::string& text) {
  std::string body;
  for (const auto& piece : fragments(text)) body += event(delta(model, {{"content", piece}}));
  return stream(body + ending(model, "stop"));
}

FakeReply call_tools(const std::string& model, const std::vector<Call>& calls, std::size_t step,
                     const std::string& text) {
  std::string body;
  for (const auto& piece : fragments(text)) body += event(delta(model, {{"content", piece}}));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // The arguments travel as a string holding JSON, so they are dumped here and escaped again by
    // event. {"path":"a.txt"} has 16 bytes and splits into {"path": and "a.txt"}.
    const auto arguments = calls[i].arguments.dump(-1, ' ', false, json::error_handler_t::replace);
    // The name with the first half of the arguments, then the rest, as
    // providers send them.
    const auto half = arguments.size() / 2;
    json head = {{"index", i},
                 {"id", "call-" + std::to_string(step) + "-" + std::to_string(i)},
                 {"type", "function"},
                 {"function", {{"name", calls[i].name}, {"arguments", arguments.substr(0, half)}}}};
    // The rest carries no id or name; the index alone ties it to its head when several calls share
    // an answer.
    json tail = {{"index", i}, {"function", {{"arguments", arguments.substr(half)}}}};
    body += event(delta(model, {{"tool_calls", json::array({head})}}));
    body += event(delta(model, {{"tool_calls", json::array({tail})}}));
  }
  return stream(body + ending(model, "tool_calls"));
}

std::string free_tool_catalogue(const std::string& model, const std::string& name) {
  const json entry = {{"id", model},
                      {"name", name},
                      {"context_length", 131072},
                      {"supported_parameters", json::array({"tools"})},
                      {"pricing", {{"prompt", "0"}, {"completion", "0"}}}};
  return json({{"data", json::array({entry})}}).dump();
}

}  // namespace quorvane_test::fake_model
