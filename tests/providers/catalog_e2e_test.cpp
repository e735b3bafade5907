// The model catalogue in the real window: a provider key connected for this
// session only on the provider card, the connection check's count, the
// Models settings category reloading a stale catalogue, and a refused key
// shown in the card. The provider is a loopback TLS peer under OpenRouter's
// own host name.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "support/https_fake.hpp"
#include "support/workbench.hpp"

namespace {

using nlohmann::json;
using quorvane_test::FakeReply;
using quorvane_test::FakeRequest;
using quorvane_test::webdriver::Session;
using quorvane_test::webdriver::wait_for;
using namespace quorvane_test::workbench;

const std::string key = "sk-or-v1-e2e-0123456789abcdef";

const char* const catalogue = R"json({"data": [
  {"id": "openai/gpt-oss-20b:free", "name": "GPT OSS 20B (free)", "context_length": 131072,
   "supported_parameters": ["tools", "reasoning"], "pricing": {"prompt": "0", "completion": "0"}},
  {"id": "qwen/qwen3-32b", "name": "Qwen3 32B", "pricing": {"prompt": "0", "completion": "0"}},
  {"id": "deepseek/deepseek-chat-v3.1", "name": "DeepSeek V3.1", "pricing": {"prompt": "0.0000002", "completion": "0.0000008"}},
  {"id": "google/gemma-3-27b-it:free", "name": "Gemma 3 27B (free)", "pricing": {"prompt": "0", "completion": "0"}},
  {"id": "nvidia/llama-3.2-nv-embedqa-1b", "name": "Embed QA"}
]})json";

// The card of one provider, found by its heading.
const std::string mark_cards = R"js(
  const cards = [...document.querySelectorAll(".provider-card")];
  for (const card of cards) card.setAttribute("data-qv-card", card.querySelector("h3").textContent);
  return cards.length === 2 && !!document.querySelector("[data-qv-card=OpenRouter]");
)js";

const std::string preference_options = R"js(
  const field = [...document.querySelectorAll("label.field")].find(
      (l) => l.querySelector("span") && l.querySelector("span").textContent === "Add a preference");
  return field ? [...field.querySelectorAll("select option")].map((o) => o.textContent) : null;
)js";

enum class Mode { ok, unavailable };

TEST(CatalogE2E, ConnectsAKeyListsTheCatalogueAndShowsARefusal) {
  std::atomic<Mode> mode{Mode::ok};
  quorvane_test::HttpsFake provider("openrouter.ai");
  provider.route("GET", "/api/v1/models", [&](const FakeRequest& request) {
    if (request.header("authorization") != "Bearer " + key) return FakeReply::text(401, R"({"error": "bad key"})");
    if (mode == Mode::unavailable) return FakeReply::text(503, "busy");
    return FakeReply::text(200, catalogue, "application/json");
  });

  Workbench app(QUORVANE_TEST_APP);
  app.serve(provider);
  auto& session = app.open();
  session.click(session.find(".sidebar button[aria-label='Settings']"));
  ASSERT_TRUE(wait_for(session, shows("Make it your workbench.")));
  ASSERT_TRUE(wait_for(session, mark_cards));

  // Connect the key for this session only.
  session.click(session.find("[data-qv-card=OpenRouter] select option[value=session]"));
  ASSERT_TRUE(
      wait_for(session, "return document.querySelector('[data-qv-card=OpenRouter] select').value === 'session';"));
  session.send_keys(session.find("[data-qv-card=OpenRouter] input[aria-label='OpenRouter API key']"), key);
  ASSERT_TRUE(click_text(session, "button", "Connect", "[data-qv-card=OpenRouter]"));
  // Three of the five entries belong to a supported family; the paid one counts.
  EXPECT_TRUE(wait_for(session, shows("Connection verified · 3 models available")))
      << session.execute("return document.querySelector('[data-qv-card=OpenRouter]').innerText;");
  EXPECT_EQ(session.execute("return document.querySelector('[data-qv-card=OpenRouter] .badge').textContent.trim();"),
            "Session key");
  save_screenshot(session, "catalog-provider-verified.png");
  // The listing before the check, the check, the listing after it.
  ASSERT_TRUE(provider.wait_for_requests(3, std::chrono::seconds(90)));
  for (const auto& request : provider.requests()) EXPECT_EQ(request.header("authorization"), "Bearer " + key);

  // A fresh page whose first listing fails: the store holds no models, so
  // opening the Models category lists the catalogue again.
  mode = Mode::unavailable;
  const auto before_reload = provider.requests().size();
  session.execute("location.reload(); return true;");
  ASSERT_TRUE(wait_for(
      session, "return document.readyState === 'complete' && !!document.querySelector('.sidebar, .login-screen');"));
  ASSERT_TRUE(enter_workbench(session));
  ASSERT_TRUE(provider.wait_for_requests(before_reload + 1, std::chrono::seconds(90)));
  mode = Mode::ok;
  const auto before_models = provider.requests().size();
  session.click(session.find(".sidebar button[aria-label='Settings']"));
  ASSERT_TRUE(wait_for(session, shows("Make it your workbench.")));
  ASSERT_TRUE(click_text(session, ".settings-nav button", "Models"));
  ASSERT_TRUE(wait_for(session, shows("Your models, in order")));
  // With the free-only lock on, only the free models are offered.
  const json expected = {"Choose an eligible model…", "GPT OSS 20B (free)", "Gemma 3 27B (free)"};
  EXPECT_TRUE(wait_for(session, "return JSON.stringify((" + std::string("() => {") + preference_options +
                                    "})()) === " + json(expected.dump()).dump() + ";"))
      << session.execute(preference_options).dump();
  EXPECT_GT(provider.requests().size(), before_models);
  save_screenshot(session, "catalog-settings-models.png");

  // The provider refuses the key: the card says so in its own words.
  ASSERT_TRUE(click_text(session, ".settings-nav button", "Providers"));
  ASSERT_TRUE(wait_for(session, mark_cards));
  provider.route("GET", "/api/v1/models", FakeReply::text(401, R"({"error": "revoked"})"));
  ASSERT_TRUE(click_text(session, "button", "Test connection", "[data-qv-card=OpenRouter]"));
  EXPECT_TRUE(wait_for(session, R"js(
    return document.querySelector("[data-qv-card=OpenRouter]").innerText.includes(
        "Model catalog returned HTTP 401. Check credentials and provider availability.");
  )js"))
      << session.execute("return document.querySelector('[data-qv-card=OpenRouter]').innerText;");
  save_screenshot(session, "catalog-provider-refused.png");
}

}  // namespace
