// llm_stream in the real window: a thousand relayed events reach the page in
// order before the answer, and a stream still running when the page reloads
// ends with "Response receiver closed." while nothing of the old page reaches
// the new one. The provider is a loopback TLS peer under OpenRouter's own
// host name; the requests are sent through the page's message handler, as
// its bridge sends them, under the page's own generation.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "support/https_fake.hpp"
#include "support/workbench.hpp"

namespace {

using nlohmann::json;
using quorvane_test::FakeChunk;
using quorvane_test::FakeReply;
using quorvane_test::FakeRequest;
using quorvane_test::webdriver::wait_for;
using namespace quorvane_test::workbench;
using namespace std::chrono_literals;

const std::string model = "openai/gpt-oss-20b:free";

// Posts one command under the page's generation; with a callback, waits for
// its answer.
const std::string post_command = R"js(
  const [id, cmd, args, done] = arguments;
  const test = window.__qvTest;
  if (done) test.waiters.set(id, done);
  window.webkit.messageHandlers.quorvane.postMessage(
      JSON.stringify({ id, cmd, args, generation: test.generation }));
  if (!done) return true;
)js";

json stream_args(const std::string& id, int channel) {
  return {{"id", id},         {"provider", "openrouter"},
          {"model", model},   {"messages", json::array({{{"role", "user"}, {"content", "Count to a thousand."}}})},
          {"tools", nullptr}, {"onData", "__CHANNEL__:" + std::to_string(channel)}};
}

std::string event(int i) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::to_string(i) + " \"}}],\"model\":\"" + model +
         "\"}\n\n";
}

TEST(StreamE2E, EventsReachThePageInOrderAndAReloadClosesTheOldStream) {
  std::atomic<int> chats{0};
  quorvane_test::HttpsFake provider("openrouter.ai");
  provider.route(
      "GET", "/api/v1/models",
      FakeReply::text(200, R"({"data":[{"id":")" + model + R"(","pricing":{"prompt":"0","completion":"0"}}]})",
                      "application/json"));
  const auto reloaded = std::make_shared<quorvane_test::FakeGate>();
  provider.route("POST", "/api/v1/chat/completions", [&](const FakeRequest&) {
    FakeReply reply;
    reply.headers.emplace_back("Content-Type", "text/event-stream");
    reply.framing = quorvane_test::FakeFraming::chunked;
    if (++chats == 1) {
      std::string body;
      for (int i = 0; i < 1000; ++i) body += event(i);
      reply.body.push_back({body + "data: [DONE]\n\n"});
    } else {
      // Two events, then a wait until the reload is done and the new page's
      // recorder is in, then a minute more unless the client goes away.
      reply.body.push_back({event(0) + event(1)});
      reply.body.push_back({.bytes = event(2), .gate = reloaded});
      for (int i = 3; i < 300; ++i) reply.body.push_back({event(i), 200ms});
      reply.body.push_back({"data: [DONE]\n\n"});
    }
    return reply;
  });

  Workbench app(QUORVANE_TEST_APP);
  app.serve(provider);
  auto& session = app.open();
  ASSERT_EQ(session.execute(install_recorder), true);
  // One call of the page's own tells the recorder its generation.
  session.click(session.find(".sidebar button[aria-label='Usage']"));
  ASSERT_TRUE(wait_for(session, "return typeof window.__qvTest.generation === 'string';"));
  const auto generation = session.execute("return window.__qvTest.generation;").get<std::string>();

  auto call = [&](int id, const std::string& cmd, json args) {
    return session.execute_async(post_command, json::array({id, cmd, std::move(args)}));
  };
  ASSERT_EQ(call(1'000'000'001, "credential_set",
                 {{"provider", "openrouter"}, {"key", "sk-or-v1-e2e-0123456789abcdef"}, {"sessionOnly", true}})["ok"],
            true);

  // A thousand events, numbered in order, then the end marker, then the answer.
  const auto answer = call(1'000'000'002, "llm_stream", stream_args("e2e-first", 900'001));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["value"]["model"], model);
  EXPECT_EQ(answer["generation"], generation);
  const auto messages = session.execute("return window.__qvTest.messages;");
  int seen = 0;
  bool answered = false;
  for (const auto& m : messages) {
    if (m["kind"] == "channel" && m["channel"] == 900'001) {
      EXPECT_FALSE(answered) << "a channel message after the answer";
      EXPECT_EQ(m["index"], seen);
      EXPECT_EQ(m["generation"], generation);
      if (seen < 1000) {
        EXPECT_EQ(m["data"]["choices"][0]["delta"]["content"], std::to_string(seen) + " ");
      } else {
        EXPECT_EQ(m["data"], json({{"done", true}}));
      }
      ++seen;
    } else if (m["kind"] == "answer" && m["id"] == 1'000'000'002) {
      answered = true;
    }
  }
  EXPECT_EQ(seen, 1001);
  EXPECT_TRUE(answered);
  // Events queued together came as runs of their channel.
  EXPECT_GT(session.execute("return window.__qvTest.runs;").get<int>(), 0);

  // A slow stream, then a reload while it runs.
  ASSERT_EQ(
      session.execute(post_command, json::array({1'000'000'003, "llm_stream", stream_args("e2e-second", 900'002)})),
      true);
  ASSERT_TRUE(wait_for(session, R"js(
    return window.__qvTest.messages.filter((m) => m.kind === "channel" && m.channel === 900002).length >= 2;
  )js"));
  session.execute("location.reload(); return true;");
  ASSERT_TRUE(wait_for(session, "return document.readyState === 'complete' && !window.__qvTest;"));
  ASSERT_EQ(session.execute(install_recorder), true);
  ASSERT_TRUE(enter_workbench(session));
  reloaded->open();

  // The old stream learns at its next event that its page is gone; its
  // answer is dropped, and the test executable shows it as an event.
  ASSERT_TRUE(wait_for(session, R"js(
    return window.__qvTest.messages.some((m) => m.kind === "event" && m.event === "test-dropped" &&
        m.payload.message.kind === "answer");
  )js"));
  const auto after = session.execute("return window.__qvTest.messages;");
  bool dropped_answer = false;
  for (const auto& m : after) {
    if (m["kind"] == "event" && m["event"] == "test-dropped") {
      const auto& old = m["payload"]["message"];
      EXPECT_EQ(old["generation"], generation);
      if (old["kind"] == "answer") {
        dropped_answer = true;
        EXPECT_EQ(old["id"], 1'000'000'003);
        EXPECT_EQ(old["ok"], false);
        EXPECT_EQ(old["error"], "Response receiver closed.");
      }
      continue;
    }
    EXPECT_NE(m.value("generation", ""), generation) << "the old page's message reached the new one: " << m.dump();
  }
  EXPECT_TRUE(dropped_answer);
  EXPECT_TRUE(provider.wait_for_aborted(1, 60s));
  save_screenshot(session, "stream-after-reload.png");
}

}  // namespace
