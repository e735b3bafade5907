// llm_stream against loopback TLS peers under the providers' real host
// names: every check in its order, the request as sent, the relay of scripted
// event streams split anywhere, the time limits, cancellation, and the usage
// row each admitted request leaves behind.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "credentials/secret.hpp"
#include "base/runtime.hpp"
#include "providers/sse.hpp"
#include "providers/stream.hpp"
#include "state/errors.hpp"
#include "state/native.hpp"
#include "support/answer_value.hpp"
#include "support/dispatch_harness.hpp"
#include "support/fake_keyring.hpp"
#include "support/https_fake.hpp"
#include "support/native_state.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using nlohmann::ordered_json;
using quorvane_test::FakeChunk;
using quorvane_test::FakeCut;
using quorvane_test::FakeFraming;
using quorvane_test::FakeReply;
using namespace std::chrono_literals;
namespace http = quorvane_lib::platform::http;
namespace providers = quorvane_lib::providers;

namespace {

// Runs whole chat requests against two local TLS servers that answer under the providers' host
// names. A test scripts replies with route, may change the stored settings, and then starts a
// request; run drives llm_stream directly and blocks until it answers, while StreamCommand sends
// the same command through the dispatcher. Events are collected from the sink or the channel, and
// the usage table and the servers' request lists show what was logged and sent. Routes and
// settings must be in place before the request starts, and both stay until replaced.
const std::string openrouter_key = "sk-or-v1-0123456789abcdef";
const std::string nvidia_key = "nvapi-0123456789abcdef";
// The default model of chat(). It is free and takes tools, so a request fails only for what its
// test changes.
const std::string free_model = "openai/gpt-oss-20b:free";
const std::string chat_path = "/api/v1/chat/completions";

// One entry for each outcome of the price and tool checks: free with tools, free without them,
// paid for completion only, and no pricing at all. A model left out of the list stands for one
// that is gone.
const char* const openrouter_catalogue = R"json({"data": [
  {"id": "openai/gpt-oss-20b:free", "supported_parameters": ["tools"], "pricing": {"prompt": "0", "completion": "0"}},
  {"id": "google/gemma-3-27b-it:free", "supported_parameters": [], "pricing": {"prompt": "0", "completion": "0", "image": 0}},
  {"id": "google/gemma-3-27b-it", "supported_parameters": ["tools"],
   "pricing": {"prompt": "0", "completion": "0.0000002"}},
  {"id": "meta-llama/llama-3.3-70b-instruct", "supported_parameters": ["tools"]}
]})json";

// Both prices are above zero, so a chat with this model succeeds only if NVIDIA prices are not
// tested.
const char* const nvidia_catalogue = R"json({"data": [{"id": "deepseek-ai/deepseek-r1",
  "pricing": {"prompt": "1", "completion": "1"}}]})json";

// rows() fills this by position, so the fields must keep the order of the columns in its SELECT.
struct UsageRow {
  std::int64_t time = 0;
  std::string provider;
  std::string model;
  std::int64_t input = -1;
  std::int64_t output = -1;
  double cost = -1;
  std::int64_t latency = -1;
  std::int64_t failed = -1;
};

// One event line as a provider sends it.
std::string data(const std::string& event) { return "data: " + event + "\n"; }
const std::string done_line = "data: [DONE]\n";

// Chunked framing marks the end of the body, which lets a clean end be told from a reset. A
// chunk's time is the wait before its bytes are sent, and a route with the same method and path
// replaces the earlier one.
FakeReply sse(std::vector<FakeChunk> chunks, FakeCut cut = FakeCut::none) {
  FakeReply reply;
  reply.headers.emplace_back("Content-Type", "text/event-stream");
  reply.framing = FakeFraming::chunked;
  reply.body = std::move(chunks);
  reply.cut = cut;
  return reply;
}

class Stream : public ::testing::Test {
 protected:
  // The store takes its backend from the keyring, which is why keyring is declared before store.
  Stream() : store(keyring.backend()) {
    http::ClientOptions options = openrouter.client_options();
    // One client has to reach both fakes: connections to the NVIDIA host on port 443 go to its
    // local port, and its certificate authority joins the one already in the options.
    options.connect_to.push_back({nvidia.host(), 443, "127.0.0.1", nvidia.port()});
    options.extra_root_pem += nvidia.ca_pem();
    quorvane_lib::state::NativeOptions native_options;
    // The options are captured by value, because the local they come from ends with this
    // constructor.
    native_options.make_client = [options] { return http::build_client(options); };
    auto made = quorvane_lib::state::Native::create(dir / "data", std::move(native_options));
    // A gtest ASSERT cannot be used in a constructor, so a failed setup is thrown instead.
    if (!made) throw std::runtime_error(made.error());
    native = *made;
    keyring.put("org.quorvane.desktop", "openrouter", openrouter_key);
    keyring.put("org.quorvane.desktop", "nvidia", nvidia_key);
    openrouter.route("GET", "/api/v1/models", FakeReply::text(200, openrouter_catalogue, "application/json"));
    nvidia.route("GET", "/v1/models", FakeReply::text(200, nvidia_catalogue, "application/json"));
    // Grants what the later checks ask for, so that a test can take away one consent at a time.
    settings(R"({"freeOnly": true, "shareWorkspace": true, "nvidiaDeveloperAccess": true})");
  }

  // Replaces the whole settings text, so a key left out is gone and not kept from before. The text
  // is put between single quotes in the SQL and must contain none itself.
  void settings(const std::string& text) {
    quorvane_test::exec_sql(*native, "INSERT OR REPLACE INTO kv(key,value) VALUES('settings','" + text + "')");
  }

  // Each call takes a new id from a counter, request-1, request-2 and so on, since running
  // requests are registered by id. The parameters are ordered by how often tests change them, not
  // in the order of the struct's members.
  static providers::ChatRequest chat(std::string model = free_model, json tools = nullptr,
                                     std::string provider = "openrouter") {
    static int next = 0;
    return {"request-" + std::to_string(++next), std::move(provider), std::move(model),
            json::array({{{"role", "user"}, {"content", "Hi"}}}), std::move(tools)};
  }

  // Events are kept beside the answer, so a failed request still shows what it relayed before
  // failing.
  struct Outcome {
    std::expected<ordered_json, std::string> answer;
    std::vector<ordered_json> events;
  };

  // Runs one request to its answer; `on_event` sees each event as it is
  // relayed (and may refuse it, as a closed channel does).
  Outcome run(providers::ChatRequest request, providers::StreamLimits limits = {},
              std::function<bool(const ordered_json&)> on_event = nullptr) {
    // The sink shares ownership of the list and its lock, so a copy of it held by the coroutine
    // never points at a finished call's locals. The lock is needed because the sink runs on the
    // runtime's threads.
    auto events = std::make_shared<std::vector<ordered_json>>();
    auto mutex = std::make_shared<std::mutex>();
    providers::EventSink sink = [events, mutex, on_event](quorvane_lib::command::Answer sent) {
      auto event = quorvane_test::answer_value(sent);
      // A refused event returns before it is recorded, so a callback can have seen two events
      // where the outcome holds one. It also runs outside the lock, so a callback that sleeps does
      // not hold it.
      if (on_event && !on_event(event)) return false;
      std::lock_guard lock(*mutex);
      events->push_back(std::move(event));
      return true;
    };
    providers::StreamServices services{*native, store, runtime.blocking(), limits};
    // The coroutine runs on the runtime's executor while the test thread waits on the future.
    // Waiting on one of the runtime's own threads could block the work it waits for.
    auto answer =
        asio::co_spawn(runtime.executor(), providers::llm_stream(services, std::move(request), sink), asio::use_future)
            .get();
    std::lock_guard lock(*mutex);
    return {std::move(answer), *events};
  }

  // Returns the whole table in order of id, so back() is the row logged last. The database stays
  // locked until the function returns.
  std::vector<UsageRow> rows() {
    auto db = native->db.lock();
    if (!db) throw std::runtime_error(db.error());
    auto statement =
        (**db).prepare("SELECT time,provider,model,input,output,cost,latency,failed FROM usage ORDER BY id");
    if (!statement) throw std::runtime_error(statement.error());
    std::vector<UsageRow> out;
    while (statement->step().value_or(false)) {
      out.push_back({statement->column_int64(0), statement->column_text(1).value_or(""),
                     statement->column_text(2).value_or(""), statement->column_int64(3), statement->column_int64(4),
                     statement->column_double(5), statement->column_int64(6), statement->column_int64(7)});
    }
    return out;
  }

  // Counts POSTs only, because fetching the catalogue is a GET to the same fake. The number covers
  // the fake's whole life, so tests compare running totals.
  std::size_t chat_requests(const quorvane_test::HttpsFake& fake) {
    std::size_t n = 0;
    for (const auto& r : fake.requests()) n += r.method == "POST" ? 1 : 0;
    return n;
  }

  // Members are destroyed in reverse order, so the runtime goes first, before the state, the fakes
  // and the store that its coroutines refer to.
  quorvane_test::TempDir dir;
  quorvane_test::FakeKeyring keyring;
  quorvane_lib::credentials::SecretStore store;
  quorvane_test::HttpsFake openrouter{"openrouter.ai"};
  quorvane_test::HttpsFake nvidia{"integrate.api.nvidia.com"};
  std::shared_ptr<quorvane_lib::state::Native> native;
  quorvane_lib::base::Runtime runtime{2, 2};
};

// A usage object in the provider's own member order.
const std::string usage_12_5 = R"({"usage":{"prompt_tokens":12,"completion_tokens":5}})";

TEST_F(Stream, ScriptedStreamsAreRelayedLineByLine) {
  const std::string word = "h\xC3\xA9llo";  // "héllo", split inside the "é" below
  // The answer field serves both ends: the compact JSON of a success or the text of an error. The
  // token counts are those expected in the usage row, not those in the answer.
  struct Case {
    const char* name;
    std::vector<FakeChunk> chunks;
    FakeCut cut = FakeCut::none;
    std::string answer;               // the answer's JSON text, or the error text
    std::vector<std::string> events;  // as relayed, compact
    std::int64_t input = 0, output = 0;
  };
  // The first case cuts between the two bytes of é and between CR and LF, and puts one line after
  // [DONE] in the same chunk and another in a chunk of its own. Neither may be relayed.
  const std::vector<Case> cases = {
      {"split anywhere, comments, other fields, CRLF, lines after [DONE]",
       {{"da"},
        {"ta: {\"choices\":[{\"delta\":{\"content\":\"h\xC3"},
        {"\xA9llo\"}}],\"model\":\"m1\"}\n: keep-alive\n\nevent: message\nid: 7\n"},
        {"data:" + usage_12_5 + "\r"},
        {"\n" + done_line + data(R"({"after":true})")},
        {data(R"({"later":true})")}},
       FakeCut::none,
       R"({"model":"m1","usage":{"prompt_tokens":12,"completion_tokens":5}})",
       {R"({"choices":[{"delta":{"content":")" + word + R"("}}],"model":"m1"})", usage_12_5},
       12,
       5},
      {"invalid bytes become U+FFFD, other usage and model values change nothing",
       {{data("{\"c\":\"a\xFF"
              "b\",\"model\":7,\"usage\":null}") +
         data(R"({"usage":[1]})") + done_line}},
       FakeCut::none,
       R"({"model":"openai/gpt-oss-20b:free","usage":{"completion_tokens":0,"prompt_tokens":0}})",
       {"{\"c\":\"a\xEF\xBF\xBD"
        "b\",\"model\":7,\"usage\":null}",
        R"({"usage":[1]})"}},
      {"float token counts are answered unchanged but logged as 0",
       {{data(R"({"usage":{"prompt_tokens":12.0,"completion_tokens":3}})") + done_line}},
       FakeCut::none,
       R"({"model":"openai/gpt-oss-20b:free","usage":{"prompt_tokens":12.0,"completion_tokens":3}})",
       {R"({"usage":{"prompt_tokens":12.0,"completion_tokens":3}})"},
       0,
       3},
      {"negative token counts are logged as 0",
       {{data(R"({"usage":{"prompt_tokens":-1,"completion_tokens":4}})") + done_line}},
       FakeCut::none,
       R"({"model":"openai/gpt-oss-20b:free","usage":{"prompt_tokens":-1,"completion_tokens":4}})",
       {R"({"usage":{"prompt_tokens":-1,"completion_tokens":4}})"},
       0,
       4},
      {"a later null usage keeps the remembered one",
       {{data(usage_12_5) + data(R"({"usage":null})") + done_line}},
       FakeCut::none,
       R"({"model":"openai/gpt-oss-20b:free","usage":{"prompt_tokens":12,"completion_tokens":5}})",
       {usage_12_5, R"({"usage":null})"},
       12,
       5},
      {"an error member, null included, ends the stream unforwarded",
       {{data(R"({"a":1})") + data(R"({"error":null})") + data(R"({"b":2})") + done_line}},
       FakeCut::none,
       std::string(providers::stream_error_text),
       {R"({"a":1})"}},
      {"a line that is not JSON",
       {{data(R"({"a":1})") + "data: {oops\n" + done_line}},
       FakeCut::none,
       std::string(providers::invalid_event_text),
       {R"({"a":1})"}},
      {"a clean close without [DONE]",
       {{data(usage_12_5)}},
       FakeCut::none,
       std::string(providers::no_marker_text),
       {usage_12_5}},
      {"[DONE] without its line feed is never read",
       {{data(R"({"a":1})") + "data: [DONE]"}},
       FakeCut::none,
       std::string(providers::no_marker_text),
       {R"({"a":1})"}},
      {"a reset in the body",
       {{data(R"({"a":1})")}},
       FakeCut::reset_in_body,
       std::string(providers::interrupted_text),
       {R"({"a":1})"}},
      {"a line of 1.1 MB",
       {{data(R"({"a":1})")}, {"data: \"" + std::string(1'100'000, 'x') + "\"\n" + done_line}},
       FakeCut::none,
       std::string(providers::frame_text),
       {R"({"a":1})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    openrouter.route("POST", chat_path, sse(c.chunks, c.cut));
    // The table grows through the loop, so each case compares with the count just before its own
    // request.
    const auto before = rows().size();
    const auto started = quorvane_lib::state::now();
    const auto outcome = run(chat());
    if (outcome.answer) {
      EXPECT_EQ(outcome.answer->dump(), c.answer);
    } else {
      EXPECT_EQ(outcome.answer.error(), c.answer);
    }
    std::vector<std::string> relayed;
    // The replace handler keeps dump from throwing on text that is not valid UTF-8. Minus one as
    // the indent gives the compact form the cases are written in.
    for (const auto& e : outcome.events) relayed.push_back(e.dump(-1, ' ', false, json::error_handler_t::replace));
    auto expected = c.events;
    // A successful stream closes with one more message through the same sink, {"done":true}. A
    // failed one must end without it, so it is added only when there is an answer.
    if (outcome.answer) expected.push_back(R"({"done":true})");
    EXPECT_EQ(relayed, expected);

    const auto all = rows();
    ASSERT_EQ(all.size(), before + 1);
    const auto& row = all.back();
    EXPECT_GE(row.time, started);
    EXPECT_EQ(row.provider, "openrouter");
    EXPECT_EQ(row.model, free_model);
    // A failed request is logged with zero tokens even when usage had arrived: the stream without
    // [DONE] relays 12 and 5, yet its row holds 0 and 0.
    EXPECT_EQ(row.input, outcome.answer ? c.input : 0);
    EXPECT_EQ(row.output, outcome.answer ? c.output : 0);
    EXPECT_EQ(row.cost, 0);
    EXPECT_GE(row.latency, 0);
    EXPECT_EQ(row.failed, outcome.answer ? 0 : 1);
  }
  // Successes and failures alike must have taken their ids out of the registry by now.
  EXPECT_TRUE((*native->in_flight.lock())->empty());
}

TEST_F(Stream, ARequestIsSentOnceWithTheNeverPayBodyAndHeaders) {
  openrouter.route("POST", chat_path, sse({{done_line}}));
  // The keys are given with type first, but the body is expected with function first, since
  // nlohmann's json sorts object keys.
  const json tools = json::array({{{"type", "function"}, {"function", {{"name", "read_file"}}}}});
  ASSERT_TRUE(run(chat(free_model, tools)).answer);
  ASSERT_TRUE(run(chat(free_model, json::array())).answer);

  std::vector<quorvane_test::FakeRequest> posts;
  for (const auto& r : openrouter.requests())
    if (r.method == "POST") posts.push_back(r);
  // Two runs and exactly two POSTs: neither request was repeated.
  ASSERT_EQ(posts.size(), 2u);
  for (const auto& post : posts) {
    EXPECT_EQ(post.target, chat_path);
    EXPECT_EQ(post.header("authorization"), "Bearer " + openrouter_key);
    EXPECT_EQ(post.header("x-title"), "Quorvane");
    EXPECT_EQ(post.header("content-type"), "application/json");
    EXPECT_EQ(post.header("user-agent"), "Quorvane/0.1");
  }
  // Left without its closing brace so that tools can follow, which sorts after stream_options. For
  // an empty list the brace closes the body at once: [] must send no tools member. The 4096
  // applies because the fixture's settings name no maxOutputTokens.
  const std::string common =
      R"({"max_tokens":4096,"messages":[{"content":"Hi","role":"user"}],"model":"openai/gpt-oss-20b:free",)"
      R"("provider":{"allow_fallbacks":false,"max_price":{"completion":0,"image":0,"prompt":0,"request":0},)"
      R"("require_parameters":true},"stream":true,"stream_options":{"include_usage":true})";
  EXPECT_EQ(posts[0].body, common + R"(,"tools":[{"function":{"name":"read_file"},"type":"function"}]})");
  EXPECT_EQ(posts[1].body, common + "}");

  // NVIDIA: no price ceiling object, its own key, and never price-tested.
  nvidia.route("POST", "/v1/chat/completions", sse({{done_line}}));
  // The new text drops freeOnly and shareWorkspace and sets the output limit, which has to appear
  // as max_tokens 128 in the body.
  settings(R"({"maxOutputTokens": 128, "nvidiaDeveloperAccess": true})");
  ASSERT_TRUE(run(chat("deepseek-ai/deepseek-r1", nullptr, "nvidia")).answer);
  ASSERT_EQ(chat_requests(nvidia), 1u);
  for (const auto& r : nvidia.requests()) {
    if (r.method != "POST") continue;
    EXPECT_EQ(r.header("authorization"), "Bearer " + nvidia_key);
    EXPECT_EQ(r.body,
              R"({"max_tokens":128,"messages":[{"content":"Hi","role":"user"}],"model":"deepseek-ai/deepseek-r1",)"
              R"("stream":true,"stream_options":{"include_usage":true}})");
  }
}

TEST_F(Stream, RefusalsComeInTheirOrderAndNothingIsSentFirst) {
  // The route would answer with a complete stream, so a request let through by mistake would
  // succeed and be counted.
  openrouter.route("POST", chat_path, sse({{done_line}}));
  const json one_tool = json::array({{{"type", "function"}}});
  json many_tools = json::array();
  // One more than the 24 schemas allowed; removing one further down gives the exact limit.
  for (int i = 0; i < 25; ++i) many_tools.push_back({{"type", "function"}, {"n", i}});
  // Row says whether the refusal is logged. An unknown provider and a model of no known family are
  // turned away without a usage row; the later refusals leave a failed one.
  struct Case {
    const char* name;
    std::string settings;  // empty: the fixture's
    providers::ChatRequest request;
    std::string error;
    bool row = true;
  };
  // Replaces only the messages, so the other parts of the request would pass.
  auto with_messages = [](json messages) {
    auto request = chat();
    request.messages = std::move(messages);
    return request;
  };
  // Lacks nvidiaDeveloperAccess, so the NVIDIA case is stopped by that confirmation alone.
  const std::string consenting = R"({"freeOnly": true, "shareWorkspace": true})";
  // The order shows where a request breaks two rules: 25 tools without consent must report the
  // consent, and only with consent the count. Turning freeOnly off does not admit a paid model; it
  // only changes the text of the refusal.
  const std::vector<Case> cases = {
      {"unknown provider", "", chat(free_model, nullptr, "anthropic"), "Unsupported provider", false},
      {"no family", "", chat("acme/unknown-1"), std::string(providers::no_family_text), false},
      {"NVIDIA terms not confirmed", consenting, chat("deepseek-ai/deepseek-r1", nullptr, "nvidia"),
       std::string(providers::nvidia_terms_text)},
      {"messages not an array", "", with_messages(json::object()), std::string(providers::conversation_text)},
      {"tools not an array", "", chat(free_model, "read_file"), std::string(providers::tool_list_text)},
      {"tools without consent (before the count)", R"({"shareWorkspace": false})", chat(free_model, many_tools),
       std::string(providers::consent_text)},
      {"25 tools", "", chat(free_model, many_tools), std::string(providers::tool_list_text)},
      {"gone from the catalogue", "", chat("openai/gpt-oss-120b"), std::string(providers::gone_text)},
      {"paid while free-only", "", chat("google/gemma-3-27b-it"), std::string(providers::free_only_text)},
      {"paid with free-only off", R"({"freeOnly": false})", chat("google/gemma-3-27b-it"),
       std::string(providers::never_paid_text)},
      {"no pricing at all", R"({"freeOnly": false})", chat("meta-llama/llama-3.3-70b-instruct"),
       std::string(providers::never_paid_text)},
      {"tools for a model without them", "", chat("google/gemma-3-27b-it:free", one_tool),
       std::string(providers::no_tools_text)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, as the text of the case before would otherwise still hold.
    settings(c.settings.empty() ? R"({"freeOnly": true, "shareWorkspace": true, "nvidiaDeveloperAccess": true})"
                                : c.settings);
    const auto before = rows().size();
    const auto outcome = run(c.request);
    ASSERT_FALSE(outcome.answer);
    if (!c.error.empty()) {
      EXPECT_EQ(outcome.answer.error(), c.error);
    }
    EXPECT_TRUE(outcome.events.empty());
    const auto all = rows();
    ASSERT_EQ(all.size(), before + (c.row ? 1 : 0));
    if (c.row) {
      EXPECT_EQ(all.back().failed, 1);
      EXPECT_EQ(all.back().model, c.request.model);
      EXPECT_EQ(all.back().provider, c.request.provider);
      EXPECT_EQ(all.back().input + all.back().output, 0);
    }
  }
  // Checked once after the loop: the totals cover every case above, so a single request sent by
  // any of them would show.
  EXPECT_EQ(chat_requests(openrouter), 0u);
  EXPECT_EQ(chat_requests(nvidia), 0u);

  // A catalogue without `data`, and a key that cannot be read a second time.
  settings(R"({"freeOnly": true, "shareWorkspace": true})");
  openrouter.route("GET", "/api/v1/models", FakeReply::text(200, R"({"models": []})"));
  EXPECT_EQ(run(chat()).answer.error(), providers::no_models_text);
  // The key is read once to fetch the catalogue. Refusing reads from inside that reply makes the
  // next read, the one for the chat itself, the first to fail.
  openrouter.route("GET", "/api/v1/models", [&](const quorvane_test::FakeRequest&) {
    keyring.set_refuse_reads(true);
    return FakeReply::text(200, openrouter_catalogue);
  });
  EXPECT_EQ(run(chat()).answer.error(), providers::no_credential_text);
  // The catalogue route still holds the refusing handler, so it is replaced below before the next
  // request that should succeed.
  keyring.set_refuse_reads(false);
  EXPECT_EQ(chat_requests(openrouter), 0u);

  // Exactly 24 schemas, and [] as no tools at all.
  openrouter.route("GET", "/api/v1/models", FakeReply::text(200, openrouter_catalogue));
  // From 25 to 24, the largest list that passes.
  many_tools.erase(many_tools.begin());
  EXPECT_TRUE(run(chat(free_model, many_tools)).answer);
  // Consent is withdrawn and the model takes no tools, so this succeeds only if [] is treated like
  // null.
  settings(R"({"shareWorkspace": false})");
  EXPECT_TRUE(run(chat("google/gemma-3-27b-it:free", json::array())).answer);
  EXPECT_EQ(chat_requests(openrouter), 2u);

  // A stored settings text that does not parse is set aside and the defaults
  // hold (free-only among them), so a free model is still reached.
  settings("{");
  EXPECT_TRUE(run(chat()).answer);
  // The third chat reaches the provider: with the default settings in force, unreadable settings
  // do not stop a free model.
  EXPECT_EQ(chat_requests(openrouter), 3u);
}

TEST_F(Stream, AConversationOfExactlyTheLimitIsSent) {
  openrouter.route("POST", chat_path, sse({{done_line}}));
  // [{"content":"<n>","role":"user"}] is n + 30 bytes of compact JSON.
  auto sized = [](std::size_t bytes) {
    // The bytes around the text number 30, so filling it with bytes - 30 characters gives exactly
    // the size asked for. The limit itself passes and one byte more does not.
    auto request = chat();
    request.messages = json::array({{{"role", "user"}, {"content", std::string(bytes - 30, 'x')}}});
    return request;
  };
  EXPECT_TRUE(run(sized(providers::conversation_limit)).answer);
  EXPECT_EQ(run(sized(providers::conversation_limit + 1)).answer.error(), providers::conversation_text);
  // Only the first of the two was sent; the longer one was refused before any POST.
  EXPECT_EQ(chat_requests(openrouter), 1u);
}

TEST_F(Stream, StatusesAreAnsweredWithoutARetry) {
  const std::vector<std::pair<int, std::string>> cases = {
      {401, std::string(providers::rejected_text)},
      {403, std::string(providers::rejected_text)},
      {429, std::string(providers::rate_limit_text)},
      {500, "Provider returned HTTP 500. No paid fallback was attempted."},
      {302, "Provider returned HTTP 302. No paid fallback was attempted."},
  };
  // Goes up by one for each status, so a second attempt after a 429 or a 500, or a followed 302,
  // would break the count.
  std::size_t sent = 0;
  for (const auto& [status, text] : cases) {
    openrouter.route("POST", chat_path, FakeReply::text(status, R"({"error":{"message":"no"}})"));
    EXPECT_EQ(run(chat()).answer.error(), text) << status;
    EXPECT_EQ(chat_requests(openrouter), ++sent) << status;
    EXPECT_EQ(rows().back().failed, 1);
  }
  // The connection drops before any response head, which has its own text, unlike a reset in the
  // body of a stream that has begun.
  FakeReply reset;
  reset.cut = FakeCut::reset_before_head;
  openrouter.route("POST", chat_path, reset);
  EXPECT_EQ(run(chat()).answer.error(), providers::connection_text);
}

TEST_F(Stream, TimeLimitsOfTheHeadTheSilenceAndTheWhole) {
  // The late parts come far past every limit, however slow the machine:
  // the limit ends each reply, and the fake sees the client break off.
  providers::StreamLimits limits{300ms, 300ms, 60s};
  // The three limits are for the head, the silence between reads and the whole request, in that
  // order. Here the head comes after 25 s against a limit of 300 ms.
  FakeReply slow_head = sse({{done_line}});
  slow_head.head_delay = 25s;
  openrouter.route("POST", chat_path, slow_head);
  EXPECT_EQ(run(chat(), limits).answer.error(), providers::silent_text);

  // The silence after the first event: the head has a limit a slow
  // handshake cannot reach, so the idle one is what ends it.
  openrouter.route("POST", chat_path, sse({{data(R"({"a":1})")}, {done_line, 25s}}));
  const auto silent = run(chat(), {30s, 300ms, 60s});
  // Running out of time for the head and for silence give the same text; the event count of 1
  // shows that this one got past the head.
  EXPECT_EQ(silent.answer.error(), providers::silent_text);
  EXPECT_EQ(silent.events.size(), 1u);

  // Keep-alive comments restart the idle clock; only the total limit ends it.
  // The idle limit stands far above the pings' spacing, so a loaded machine
  // that delays a ping does not end the stream for silence instead.
  std::vector<FakeChunk> pings;
  // Spread over 30 s, far beyond the total of 3 s, while the 100 ms gaps stay well below the idle
  // limit of 2 s.
  for (int i = 0; i < 300; ++i) pings.push_back({": ping\n", 100ms});
  openrouter.route("POST", chat_path, sse(pings));
  EXPECT_EQ(run(chat(), {2s, 2s, 3s}).answer.error(), providers::interrupted_text);
  // Three because the fake counts over the whole test: each of the three replies above must have
  // been broken off by the client.
  EXPECT_TRUE(openrouter.wait_for_aborted(3, 60s));
}

TEST_F(Stream, OneLargeReadOfManyShortLinesIsNotOneFrame) {
  // 1.3 MB of short events behind the first one; while the first is being
  // handed on, the client collects more than the frame limit into one read.
  std::string many;
  for (int i = 0; i < 20'000; ++i)
    many += data(R"({"choices":[{"delta":{"content":"token"}}],"i":)" + std::to_string(i) + "}");
  // Guards the test itself: were the limit raised above this size, the large read would no longer
  // prove anything.
  ASSERT_GT(many.size(), providers::frame_limit);
  openrouter.route("POST", chat_path, sse({{data(R"({"first":true})")}, {many + done_line}}));
  bool first = true;
  const auto outcome = run(chat(), {}, [&](const ordered_json&) {
    // Only the first event sleeps, since exchange clears the flag. The delay happens inside the
    // sink, which holds the relay back while the rest arrives.
    if (std::exchange(first, false)) std::this_thread::sleep_for(300ms);
    return true;
  });
  ASSERT_TRUE(outcome.answer) << outcome.answer.error();
  // The first event, the 20,000 short ones and the closing done message. Index 0 is the first
  // event, so index 20,000 holds the one numbered 19999.
  EXPECT_EQ(outcome.events.size(), 20'002u);
  EXPECT_EQ(outcome.events[20'000], json::parse(R"({"choices":[{"delta":{"content":"token"}}],"i":19999})"));
}

TEST_F(Stream, AClosedReceiverEndsTheRequest) {
  // Both events come in one chunk and the end marker 5 s later, so the refusal of the second event
  // comes well before the stream could end by itself.
  openrouter.route("POST", chat_path, sse({{data(R"({"a":1})") + data(R"({"b":2})")}, {done_line, 5s}}));
  int seen = 0;
  const auto outcome = run(chat(), {}, [&](const ordered_json&) { return ++seen < 2; });
  EXPECT_EQ(outcome.answer.error(), providers::receiver_closed_text);
  EXPECT_EQ(outcome.events.size(), 1u);
  // The client must drop the connection after the refusal instead of reading the reply to its end.
  EXPECT_TRUE(openrouter.wait_for_aborted(1, 60s));
  EXPECT_EQ(rows().back().failed, 1);
}

// Through the dispatcher, as the page reaches it: the channel, request_cancel.
class StreamCommand : public Stream {
 protected:
  // The harness works on the state and store of the base fixture, and as a member of the derived
  // class it is destroyed before them.
  StreamCommand() : harness(native, quorvane_lib::platform::Shell{}, &store) {}

  // The arguments as the page passes them, with the channel as a marker text: __CHANNEL__:1 sends
  // the events to channel 1.
  json args(const std::string& id, std::uint64_t channel = 1) {
    return {{"id", id},
            {"provider", "openrouter"},
            {"model", free_model},
            {"messages", json::array({{{"role", "user"}, {"content", "Hi"}}})},
            {"tools", nullptr},
            {"onData", "__CHANNEL__:" + std::to_string(channel)}};
  }

  // Returns only the data part of each message. The defaults given to value() let messages without
  // a kind or channel be skipped instead of throwing.
  std::vector<json> channel_messages(std::uint64_t channel) {
    std::vector<json> out;
    for (const auto& m : harness.messages())
      if (m.value("kind", "") == "channel" && m.value("channel", std::uint64_t{0}) == channel) out.push_back(m["data"]);
    return out;
  }

  // A hang guard, not a time the stream must keep.
  bool wait_for_channel(std::uint64_t channel, std::size_t n) {
    // Polls until at least n messages are there and returns false at the deadline, so callers
    // assert on the result before they go on.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (channel_messages(channel).size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  quorvane_test::DispatchHarness harness;
};

TEST_F(StreamCommand, CancelMidStreamKeepsWhatWasSentAndLogsAFailure) {
  openrouter.route("POST", chat_path,
                   sse({{data(R"({"a":1})") + data(usage_12_5)}, {data(R"({"late":1})") + done_line, 30s}}));
  // send returns a call number at once and wait collects its answer later, which leaves room to
  // cancel in between. The second chunk is 30 s away, so the cancel meets a stream that is still
  // open.
  const auto call = harness.send("llm_stream", args("chat-1"));
  ASSERT_TRUE(wait_for_channel(1, 2));
  EXPECT_EQ(harness.call("request_cancel", {{"id", "chat-1"}}).value(), nullptr);
  EXPECT_EQ(harness.wait(call).error(), "Generation cancelled.");
  // Both events stay with the page, and no done message follows them.
  EXPECT_EQ(channel_messages(1), (std::vector<json>{json::parse(R"({"a":1})"), json::parse(usage_12_5)}));
  EXPECT_TRUE(openrouter.wait_for_aborted(1, 60s));
  const auto row = rows().back();
  EXPECT_EQ(row.failed, 1);
  // The usage of 12 and 5 had been relayed before the cancel, yet the row counts nothing for a
  // request that failed.
  EXPECT_EQ(row.input, 0);
  EXPECT_EQ(row.output, 0);
  EXPECT_TRUE((*native->in_flight.lock())->empty());
  // Cancelling again, or an id that never ran, changes nothing.
  EXPECT_EQ(harness.call("request_cancel", {{"id", "chat-1"}}).value(), nullptr);
  EXPECT_EQ(harness.call("request_cancel", {{"id", "never"}}).value(), nullptr);

  // The id is free again once its request has ended.
  openrouter.route("POST", chat_path, sse({{data(R"({"a":1})") + done_line}}));
  // A channel of its own keeps the second run's events apart from those already listed under
  // channel 1.
  const auto again = harness.send("llm_stream", args("chat-1", 2));
  EXPECT_EQ(harness.wait(again).value(),
            json::parse(R"({"model":"openai/gpt-oss-20b:free","usage":{"completion_tokens":0,"prompt_tokens":0}})"));
  EXPECT_EQ(channel_messages(2), (std::vector<json>{json::parse(R"({"a":1})"), json::parse(R"({"done":true})")}));
}

TEST_F(StreamCommand, AReloadedPageClosesTheOldStreamAndNeverSeesItsAnswer) {
  std::mutex mutex;
  std::vector<json> dropped;
  // Collects messages the outbox drops instead of delivering. The lock is there because they are
  // recorded here and read from the test thread.
  harness.outbox.set_dropped([&](const ordered_json& m) {
    std::lock_guard lock(mutex);
    dropped.push_back(json(m));
  });
  int served = 0;
  openrouter.route("POST", chat_path, [&](const quorvane_test::FakeRequest&) {
    // The old page's stream goes on after the reload, however long the test
    // takes to get there: an event every tenth of a second for a minute. The
    // new page's is quick.
    if (++served > 1) return sse({{data(R"({"new":1})") + done_line, 300ms}});
    std::vector<FakeChunk> old{{data(R"({"old":1})")}};
    // 600 events 100 ms apart keep the old stream busy for 60 s, so it has events to send after
    // the reload and can find its page gone.
    for (int i = 0; i < 600; ++i) old.push_back({data(R"({"old":2})"), 100ms});
    old.push_back({done_line});
    return sse(std::move(old));
  });
  harness.page("first-load");
  const auto old_call = harness.send("llm_stream", args("old"));
  // The old stream must have delivered something before the reload, or the test would not show a
  // running stream being closed.
  ASSERT_TRUE(wait_for_channel(1, 1));

  // The reload: the new page numbers its calls and channels from 1 again.
  harness.reload();
  harness.page("second-load");
  const auto new_call = harness.send("llm_stream", args("new"));
  // Equal numbers are the point: only the generation can now tell the old answer from the new one.
  ASSERT_EQ(new_call, old_call);
  EXPECT_EQ(harness.wait(new_call).value()["model"], free_model);

  // The old request leaves the registry before its answer is posted: wait
  // for both.
  const auto old_answer_dropped = [&] {
    // Called before the lock is taken, since the callback for dropped messages locks the same
    // mutex, and a std::mutex must not be locked twice by one thread.
    harness.messages();  // drains what is left
    std::lock_guard lock(mutex);
    return !dropped.empty() && dropped.back().value("kind", "") == "answer";
  };
  // Ends when the id has left the registry and the last dropped message is an answer, or at the
  // deadline. The checks below then show which of the two is missing.
  for (const auto deadline = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < deadline &&
       ((*native->in_flight.lock())->contains("old") || !old_answer_dropped());) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE((*native->in_flight.lock())->contains("old"));
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(dropped.empty());
    EXPECT_EQ(dropped.back()["kind"], "answer");
    EXPECT_EQ(dropped.back()["generation"], "first-load");
    EXPECT_EQ(dropped.back()["error"], "Response receiver closed.");
  }
  // What the new page got under channel 1 is its own stream only.
  std::vector<json> after;
  // The list also holds what the first page received, so collecting starts at the first message of
  // the new generation. From there on nothing of the old one may appear.
  bool reloaded = false;
  for (const auto& m : harness.messages()) {
    if (m.value("generation", "") == "second-load") reloaded = true;
    if (reloaded) {
      EXPECT_NE(m.value("generation", ""), "first-load") << m.dump();
      if (m.value("kind", "") == "channel") after.push_back(m["data"]);
    }
  }
  EXPECT_EQ(after, (std::vector<json>{json::parse(R"({"new":1})"), json::parse(R"({"done":true})")}));
  const auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  // The two requests may finish in either order, so the sum is tested and not a particular row:
  // one failed, one did not.
  EXPECT_EQ(all[0].failed + all[1].failed, 1);
}

}  // namespace
