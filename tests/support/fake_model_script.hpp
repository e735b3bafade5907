#pragma once
// A scripted OpenAI-compatible model behind an HttpsFake: what an agent's
// chat-completions request says (is it a subagent, which task, how many
// steps it has taken, what its tools answered) and the streamed answers a
// script gives back (text, or tool calls).
//
//   provider.route("POST", "/api/v1/chat/completions", [&](const FakeRequest& request) {
//     const auto turn = fake_model::read_turn(request);
//     if (!turn) return FakeReply::text(400, "not a chat request");
//     if (turn->steps == 0) return fake_model::call_tools(model, {{"read_file", {{"path", "a.txt"}}}});
//     return fake_model::say(model, "Done.");
//   });
//
// The turns are those of a task sent as a conversation's first message: the
// agent's task is the first user message after its system message.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/https_fake.hpp"

namespace quorvane_test::fake_model {

// One agent step as the agent runtime sent it.
struct Turn {
  nlohmann::json messages;              // as sent
  std::vector<std::string> tools;       // the names of the offered tools, in order
  bool subagent = false;                // its system prompt is a subagent's
  std::string task;                     // the agent's task message
  std::size_t steps = 0;                // assistant messages so far: the steps it has taken
  std::vector<nlohmann::json> results;  // the tool messages' contents, each parsed as JSON (text when not JSON)
};

// The request's turn, or none when its body is not a chat request.
std::optional<Turn> read_turn(const FakeRequest& request);

struct Call {
  std::string name;
  nlohmann::json arguments;  // sent as its JSON text
};

// A streamed answer of `text` in a few fragments, then the end marker.
FakeReply say(const std::string& model, const std::string& text);

// A streamed answer that asks for `calls` (ids "call-<step>-<n>", with
// `step` telling batches apart), after an optional text.
FakeReply call_tools(const std::string& model, const std::vector<Call>& calls, std::size_t step = 0,
                     const std::string& text = "");

// A catalogue listing `model` as a free model that calls tools.
std::string free_tool_catalogue(const std::string& model, const std::string& name);

}  // namespace quorvane_test::fake_model
