#pragma once
// A model service for whole tasks in the real window: a loopback TLS peer
// under OpenRouter's own host name that lists one free model with tool
// calling and answers every chat completion with the next step of a script,
// as an OpenAI-compatible event stream (text deltas, or tool calls whose
// arguments arrive in two fragments).
//
//   quorvane_test::ScriptedModel model({
//       [](const json& body, std::size_t turn) { return quorvane_test::call_reply("c1", "read_file", {{"path", "a"}}); },
//       [](const json&, std::size_t) { return quorvane_test::text_reply({"Done."}); },
//   });
//   app.serve(model.provider());  ... model.bodies() holds every request body.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/https_fake.hpp"
#include "support/webdriver.hpp"

namespace quorvane_test {

inline constexpr const char* scripted_model_id = "openai/gpt-oss-20b:free";
// The key the service accepts; connect it with `connect_scripted_key`.
inline constexpr const char* scripted_model_key = "sk-or-v1-e2e-0123456789abcdef";

// A stream of `pieces` as text deltas, `gap` between two of them.
FakeReply text_reply(const std::vector<std::string>& pieces,
                     std::chrono::milliseconds gap = std::chrono::milliseconds(0));
// A stream of one tool call.
FakeReply call_reply(const std::string& id, const std::string& name, const nlohmann::json& args);
// A stream of the given SSE chunks (each "data: …\n\n" text), then the usage and the end marker.
FakeReply stream_reply(std::vector<FakeChunk> chunks);
// One text delta as its SSE event text.
std::string text_event(const std::string& text);

// The tool messages of a request body, each content read as JSON.
std::vector<nlohmann::json> tool_results(const nlohmann::json& body);

class ScriptedModel {
 public:
  // Answers the request with body `body`, the `turn`-th (from 0) chat completion.
  using Step = std::function<FakeReply(const nlohmann::json& body, std::size_t turn)>;

  // One step per completion, in order; a completion past the last step is refused with HTTP 500.
  explicit ScriptedModel(std::vector<Step> steps);
  // Every completion answered by `step`.
  struct EveryTurn {};
  ScriptedModel(EveryTurn, Step step);

  HttpsFake& provider() { return provider_; }
  std::vector<nlohmann::json> bodies() const;

 private:
  void listen();
  std::vector<Step> steps_;
  bool repeat_ = false;
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> bodies_;
  HttpsFake provider_{"openrouter.ai"};
};

// On the Settings page, connects the scripted model's key for this session
// only and waits for the provider card's check; false when it did not verify.
bool connect_scripted_key(webdriver::Session& session);

}  // namespace quorvane_test
