// models_list and provider_test as the page reaches them: through the
// dispatcher, with the keyring in memory and the providers' real host names
// mapped to loopback TLS peers.

#include <gtest/gtest.h>

#include <map>

#include "credentials/secret.hpp"
#include "providers/catalog.hpp"
#include "state/errors.hpp"
#include "state/native.hpp"
#include "support/dispatch_harness.hpp"
#include "support/fake_keyring.hpp"
#include "support/https_fake.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using quorvane_test::FakeChunk;
using quorvane_test::FakeCut;
using quorvane_test::FakeReply;
namespace http = quorvane_lib::platform::http;

namespace {

// The two keys differ, so a test that checks the authorization header also shows that the right
// provider's key was sent.
const std::string openrouter_key = "sk-or-v1-0123456789abcdef";
const std::string nvidia_key = "nvapi-0123456789abcdef";

// Four entries, of which two are listed: the free gpt-oss and the paid gemma. The qwen entry is
// priced at zero and still left out, so price alone does not get a model into the list.
const char* const catalogue = R"json({"data": [
  {"id": "openai/gpt-oss-20b:free", "name": "gpt-oss-20b (free)", "context_length": 131072,
   "supported_parameters": ["tools", "reasoning"], "pricing": {"prompt": "0", "completion": "0"}},
  {"id": "qwen/qwen3-32b", "pricing": {"prompt": "0", "completion": "0"}},
  {"id": "google/gemma-3-27b-it", "pricing": {"prompt": "0.0000001", "completion": "0.0000002"}},
  {"id": "nvidia/llama-3.2-nv-embedqa-1b"}
]})json";

// Runs the two commands against two TLS fakes. The order of the members matters: the store is
// built from the keyring, and the harness holds a pointer to the store. Members are destroyed in
// reverse, so the harness goes first and the temporary directory last.
class Catalog : public ::testing::Test {
 protected:
  // This works only while the keyring is declared above the store, since members are initialised
  // in declaration order and not in the order written here.
  Catalog() : store(keyring.backend()) {}

  // The default client starts from the OpenRouter fake's own options; start() adds what is needed
  // to reach the NVIDIA fake. A test that needs other roots calls start() again.
  void SetUp() override { start(openrouter.client_options()); }

  // A state whose client reaches both fakes under the providers' names,
  // trusting `options`' roots.
  void start(http::ClientOptions options) {
    // A connection to the real host name on port 443 goes to the fake's loopback port instead, so
    // the code under test keeps its normal URLs.
    options.connect_to.push_back({nvidia.host(), 443, "127.0.0.1", nvidia.port()});
    // Appended rather than assigned, so the roots the caller passed in stay trusted next to this
    // one.
    options.extra_root_pem += nvidia.ca_pem();
    quorvane_lib::state::NativeOptions native_options;
    // The lambda copies the options, because it is stored in the native options and may be called
    // after this function's parameter is gone.
    native_options.make_client = [options] { return http::build_client(options); };
    auto native = quorvane_lib::state::Native::create(dir / "data", std::move(native_options));
    // A fatal assertion leaves only this function. When it fires during SetUp, GoogleTest skips
    // the test body, so no test goes on to use an empty harness.
    ASSERT_TRUE(native) << native.error();
    // On a second start() the new harness is complete before the assignment destroys the old one.
    harness = std::make_unique<quorvane_test::DispatchHarness>(*native, quorvane_lib::platform::Shell{}, &store);
    // Only OpenRouter gets a stored key. The NVIDIA tests rely on that: one sets a session key
    // itself, another expects the missing key to be reported.
    keyring.put("org.quorvane.desktop", "openrouter", openrouter_key);
  }

  std::expected<json, std::string> call(const std::string& command, const std::string& provider = "openrouter") {
    return harness->call(command, {{"provider", provider}});
  }

  // Both commands fail alike.
  void expect_both_fail(const std::string& error, const std::string& provider = "openrouter") {
    // A command that reaches the provider makes one request, so a call to this helper adds two to
    // the fake's count. If the first command succeeds, the assertion returns and the second is not
    // sent.
    for (const char* command : {"models_list", "provider_test"}) {
      const auto answer = call(command, provider);
      ASSERT_FALSE(answer) << command << " " << answer->dump();
      EXPECT_EQ(answer.error(), error) << command;
    }
  }

  quorvane_test::TempDir dir;
  quorvane_test::FakeKeyring keyring;
  quorvane_lib::credentials::SecretStore store;
  quorvane_test::HttpsFake openrouter{"openrouter.ai"};
  quorvane_test::HttpsFake nvidia{"integrate.api.nvidia.com"};
  std::unique_ptr<quorvane_test::DispatchHarness> harness;
};

TEST_F(Catalog, ListsAndCountsTheSupportedModelsWithTheStoredKey) {
  openrouter.route("GET", "/api/v1/models", FakeReply::text(200, catalogue, "application/json"));
  // Taken before the call, so it is a lower bound for the time stamped on the records.
  const auto before = static_cast<std::uint64_t>(quorvane_lib::state::now());
  const auto records = call("models_list");
  ASSERT_TRUE(records) << records.error();
  // Two of the four entries survive, in the catalogue's order: gpt-oss first, then gemma.
  ASSERT_EQ(records->size(), 2u) << records->dump();
  EXPECT_EQ((*records)[0]["id"], "openai/gpt-oss-20b:free");
  EXPECT_EQ((*records)[0]["access"], "free");
  EXPECT_EQ((*records)[0]["capabilities"], json({"tools", "reasoning"}));
  EXPECT_EQ((*records)[1]["id"], "google/gemma-3-27b-it");
  EXPECT_EQ((*records)[1]["access"], "paid");
  EXPECT_GE((*records)[0]["verifiedAt"].get<std::uint64_t>(), before);

  // Sent and awaited in two steps, unlike call(), because the id is needed below to find this
  // answer among the raw messages.
  const auto id = harness->send("provider_test", {{"provider", "openrouter"}});
  ASSERT_EQ(harness->wait(id).value(), json({{"models", 2}, {"ok", true}}));
  for (const auto& m : harness->raw_messages()) {
    if (m.value("kind", "") == "answer" && m.value("id", std::uint64_t{0}) == id) {
      // Compares the text and not the parsed value, since two JSON objects are equal whatever
      // order their keys were written in.
      EXPECT_EQ(m["value"].dump(), R"({"models":2,"ok":true})");
    }
  }
  // The record keys come out in byte order, as the page receives them.
  for (const auto& m : harness->raw_messages()) {
    // The array test picks out the listing's answer; the connection check answers with an object.
    if (m.value("kind", "") == "answer" && m.contains("value") && m["value"].is_array()) {
      std::vector<std::string> keys;
      for (const auto& [key, _] : m["value"][0].items()) keys.push_back(key);
      EXPECT_EQ(keys, (std::vector<std::string>{"access", "capabilities", "context", "description", "family", "id",
                                                "name", "pricing", "provider", "verifiedAt"}));
    }
  }

  const auto requests = openrouter.requests();
  // One request for each command: the check fetches the catalogue again and does not reuse what
  // the listing has just read.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/api/v1/models");
    EXPECT_EQ(r.header("authorization"), "Bearer " + openrouter_key);
    EXPECT_EQ(r.header("user-agent"), "Quorvane/0.1");
    EXPECT_EQ(r.count("authorization"), 1u);
  }
}

TEST_F(Catalog, NvidiaUsesItsOwnHostAndASessionKey) {
  // Must hold before the next line, which dereferences the result without a test of its own.
  ASSERT_TRUE(quorvane_lib::credentials::secret(store, "nvidia").has_value());
  // The handle used here is dropped at the end of the statement, and the command looks the secret
  // up through the same store. The session key therefore has to outlive the handle. Nothing is in
  // the keyring for this provider, so the key in the request can only be this one.
  quorvane_lib::credentials::secret(store, "nvidia")->set_session_password(nvidia_key);
  // The path is /v1/models here and /api/v1/models on OpenRouter, because each provider's base
  // address carries its own prefix.
  nvidia.route("GET", "/v1/models", FakeReply::text(200, R"({"data": [{"id": "deepseek-ai/deepseek-r1"},
    {"id": "nvidia/llama-3.3-nemotron-super-49b-v1", "description": "Reasoning"}]})"));
  const auto records = call("models_list", "nvidia");
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0]["access"], "developer");
  EXPECT_EQ((*records)[0]["pricing"], json::object());
  // The entry names no parameters, so these capabilities come from what is assumed about the
  // model's family: reasoning alone for deepseek-r1, tools as well for the nemotron model.
  EXPECT_EQ((*records)[0]["capabilities"], json({"reasoning"}));
  EXPECT_EQ((*records)[1]["capabilities"], json({"tools", "reasoning"}));
  EXPECT_EQ((*records)[1]["description"], "Reasoning");
  ASSERT_EQ(nvidia.requests().size(), 1u);
  EXPECT_EQ(nvidia.requests()[0].header("authorization"), "Bearer " + nvidia_key);
  EXPECT_TRUE(openrouter.requests().empty());
}

TEST_F(Catalog, StatusesOutsideTwoHundredAreAnswersNotRedirects) {
  for (const int status : {401, 403, 404, 429, 500, 503}) {
    // Setting a route again replaces its reply, so each pass of the loop sees only its own status.
    openrouter.route("GET", "/api/v1/models", FakeReply::text(status, R"({"error": "no"})"));
    expect_both_fail("Model catalog returned HTTP " + std::to_string(status) +
                     ". Check credentials and provider availability.");
  }
  FakeReply moved = FakeReply::text(301, "");
  moved.headers.push_back({"Location", "https://openrouter.ai/api/v1/elsewhere"});
  openrouter.route("GET", "/api/v1/models", moved);
  // The target of the redirect would give a good catalogue. A client that followed it would make
  // both commands succeed instead of reporting 301.
  openrouter.route("GET", "/api/v1/elsewhere", FakeReply::text(200, catalogue));
  const auto before = openrouter.requests().size();
  expect_both_fail("Model catalog returned HTTP 301. Check credentials and provider availability.");
  const auto requests = openrouter.requests();
  // One request for each of the two commands, with no further one to the new location.
  ASSERT_EQ(requests.size(), before + 2);
  for (std::size_t i = before; i < requests.size(); ++i) EXPECT_EQ(requests[i].path, "/api/v1/models");
}

TEST_F(Catalog, RepliesThatAreNotACatalogue) {
  // A web page, an empty body, a value cut short, and a complete value followed by a second one.
  // All four come with status 200, so the refusal rests on the body alone.
  for (const std::string body : {"<html>busy</html>", "", "{\"data\": [", "{\"data\": []} {}"}) {
    openrouter.route("GET", "/api/v1/models", FakeReply::text(200, body));
    expect_both_fail("Invalid provider catalog response.");
  }
  // Nested far deeper than any catalogue: refused, not recursed through.
  openrouter.route("GET", "/api/v1/models",
                   FakeReply::text(200, R"({"data": [{"id": "openai/gpt-4o", "pricing": )" + std::string(200000, '[') +
                                            std::string(200000, ']') + "}]}"));
  expect_both_fail("Invalid provider catalog response.");

  // JSON without a model list: the listing fails, the connection check counts none.
  for (const char* body : {R"({"object": "list"})", R"({"data": {"id": "openai/gpt-4o"}})", "[]", "null"}) {
    // These bodies parse, so they get past the check above; what they lack is an array under
    // "data".
    openrouter.route("GET", "/api/v1/models", FakeReply::text(200, body));
    const auto listed = call("models_list");
    ASSERT_FALSE(listed) << body;
    EXPECT_EQ(listed.error(), "Model list missing");
    // The two commands differ on purpose here: the provider did answer, so the connection check
    // succeeds with a count of zero.
    EXPECT_EQ(call("provider_test").value(), json({{"models", 0}, {"ok", true}})) << body;
  }
}

TEST_F(Catalog, MalformedEntriesAreSkippedOrReadAsMissing) {
  // Nine entries, three kept. The first six are dropped because they are not objects or their id
  // is not text. The last three have a usable id, and their other faulty members are read as if
  // absent.
  openrouter.route("GET", "/api/v1/models", FakeReply::text(200, R"({"data": [
    7, "openai/gpt-4o", null, [], {"id": null}, {"id": {"x": 1}},
    {"id": "openai/gpt-4o", "context_length": 123456789012345678901234567890, "name": ["x"],
     "pricing": {"prompt": {"usd": "0"}, "completion": "0"}, "supported_parameters": {"tools": true},
     "architecture": {"input_modalities": "image"}},
    {"id": "openai/gpt-4.1", "context_length": -4096, "pricing": [0, 0], "architecture": null},
    {"id": "openai/gpt-5", "pricing": {"prompt": "1e999999", "completion": "0"}}
  ]})"));
  const auto records = call("models_list");
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 3u) << records->dump();
  // The thirty-digit number fits no 64-bit integer, so the JSON reader makes it a floating-point
  // value, and the family's 131072 is used instead. The negative length of the second record ends
  // the same way.
  EXPECT_EQ((*records)[0]["context"], 131072);
  EXPECT_EQ((*records)[0]["name"], "openai/gpt-4o");
  EXPECT_EQ((*records)[0]["access"], "unknown");
  // Prices that cannot be understood make the access unknown, but the pricing member is still
  // handed on as the provider sent it.
  EXPECT_EQ((*records)[0]["pricing"], json({{"completion", "0"}, {"prompt", {{"usd", "0"}}}}));
  EXPECT_EQ((*records)[0]["capabilities"], json::array());
  EXPECT_EQ((*records)[1]["context"], 131072);
  EXPECT_EQ((*records)[1]["pricing"], json({0, 0}));
  EXPECT_EQ((*records)[1]["access"], "unknown");
  // The completion price is zero, but "1e999999" is beyond the range of a double and so is no
  // price at all. One unreadable price is enough to keep the model from counting as free.
  EXPECT_EQ((*records)[2]["access"], "unknown");
  // The check counts by the same rule as the listing, so malformed entries are not in its number
  // either.
  EXPECT_EQ(call("provider_test").value(), json({{"models", 3}, {"ok", true}}));
}

TEST_F(Catalog, TheBodyIsCappedAtThirtyTwoMebibytes) {
  // Exactly the cap: a catalogue padded with blanks is still read.
  const std::string head = R"({"data": [{"id": "openai/gpt-oss-20b"}]})";
  // The first two chunks together fill exactly 1 MiB, the head plus its padding. The third is 1
  // MiB of blanks sent 31 times, which brings the body to 32 MiB, or 33,554,432 bytes.
  const std::size_t mib = std::size_t{1} << 20;
  FakeReply exact;
  exact.body.push_back({head});
  exact.body.push_back({std::string(mib - head.size(), ' ')});
  exact.body.push_back({std::string(mib, ' '), {}, 31});
  openrouter.route("GET", "/api/v1/models", exact);
  EXPECT_EQ(call("provider_test").value(), json({{"models", 1}, {"ok", true}}));

  FakeReply over = exact;
  // One more blank makes 33,554,433 bytes. The JSON would still be valid, so only the size can
  // cause the refusal, and it is reported like an unreadable body and not like a lost connection.
  over.body.push_back({" "});
  openrouter.route("GET", "/api/v1/models", over);
  expect_both_fail("Invalid provider catalog response.");
}

TEST_F(Catalog, TransportFailuresAreOneSentence) {
  const std::string unreachable = "Could not reach the provider's model catalog. Check your connection.";
  FakeReply reset;
  // The connection ends before any status line, so there is no HTTP answer to report.
  reset.cut = FakeCut::reset_before_head;
  openrouter.route("GET", "/api/v1/models", reset);
  expect_both_fail(unreachable);

  FakeReply cut = FakeReply::text(200, R"({"data": [)");
  cut.body.push_back({std::string(1000, ' ')});
  // Here status 200 has already arrived and the body breaks off. That counts as a failure to reach
  // the provider, not as an invalid catalogue, although the part received would not parse either.
  cut.cut = FakeCut::close_in_body;
  openrouter.route("GET", "/api/v1/models", cut);
  expect_both_fail(unreachable);
}

TEST_F(Catalog, AnUntrustedCertificateIsNotReached) {
  // The client trusts another authority than the one that signed the peer's
  // certificate.
  quorvane_test::HttpsFake stranger{"openrouter.ai"};
  // Takes over the stranger's roots; the next line then points the host name at the other fake.
  // The name on the certificate still fits, so the authority is the only thing that can fail.
  auto options = stranger.client_options();
  options.connect_to = {{"openrouter.ai", 443, "127.0.0.1", openrouter.port()}};
  start(options);
  openrouter.route("GET", "/api/v1/models", FakeReply::text(200, catalogue));
  expect_both_fail("Could not reach the provider's model catalog. Check your connection.");
  // The handshake fails before any HTTP is sent, so the key never leaves the client.
  EXPECT_TRUE(openrouter.requests().empty());
}

TEST_F(Catalog, NoKeyNoRequest) {
  openrouter.route("GET", "/api/v1/models", FakeReply::text(200, catalogue));
  // Nothing stored for NVIDIA.
  expect_both_fail("Connect this provider in Settings first.", "nvidia");
  // A keyring that refuses to read is the same to the user.
  keyring.set_refuse_reads(true);
  expect_both_fail("Connect this provider in Settings first.");
  // Reads are allowed again first, so the next case tests the unreachable keyring by itself.
  keyring.set_refuse_reads(false);
  keyring.set_unreachable(true);
  expect_both_fail("Connect this provider in Settings first.");
  // The key is looked up before the connection is made, so none of the failures above reached a
  // provider.
  EXPECT_TRUE(openrouter.requests().empty());
  EXPECT_TRUE(nvidia.requests().empty());

  // Names are matched exactly, including case, and an unknown name gets its own message rather
  // than the one about a missing key.
  for (const char* provider : {"OpenRouter", "github", ""}) expect_both_fail("Unsupported provider", provider);
  // Without the argument the call is refused while its arguments are read, so the message names
  // the command and the key.
  const auto missing = harness->call("models_list", json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `provider` for command `models_list`: command models_list missing required key provider");
}

}  // namespace

// Prices the general JSON reader would turn into zeros: a number too small
// for a double, and a key given twice in one pricing object (the reader
// keeps the last). Neither model is free; a true zero still is.
TEST_F(Catalog, APriceHiddenFromTheNumberReaderIsNeverFree) {
  openrouter.route("GET", "/api/v1/models", FakeReply::text(200, R"({"data": [
    {"id": "openai/gpt-tiny", "pricing": {"prompt": 0, "completion": 1e-400}},
    {"id": "openai/gpt-tiny-zero", "pricing": {"prompt": 0, "completion": 0.000e-999}},
    {"id": "openai/gpt-twice", "pricing": {"prompt": "0", "completion": "5", "completion": "0"}},
    {"id": "openai/gpt-twice-zero", "pricing": {"prompt": "0", "completion": "0", "prompt": "0"}},
    {"id": "openai/gpt-zero", "pricing": {"prompt": 0.0, "completion": 0e10}}
  ]})"));
  const auto records = call("models_list");
  ASSERT_TRUE(records) << records.error();
  std::map<std::string, std::string> access;
  for (const auto& r : *records) access[r["id"]] = r["access"];
  // A price is zero only if its digits are: 1e-400 has a nonzero digit and is paid, while
  // 0.000e-999 is free. A repeated key makes the access unknown even when every value given is
  // zero, as in gpt-twice-zero.
  EXPECT_EQ(access, (std::map<std::string, std::string>{{"openai/gpt-tiny", "paid"},
                                                        {"openai/gpt-tiny-zero", "free"},
                                                        {"openai/gpt-twice", "unknown"},
                                                        {"openai/gpt-twice-zero", "unknown"},
                                                        {"openai/gpt-zero", "free"}}))
      << records->dump();
}
