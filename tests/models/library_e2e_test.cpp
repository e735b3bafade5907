// The model library in the real window, fed by a loopback TLS peer under
// OpenRouter's own host name: the free-only lock hides the paid model, "Use"
// switches routing to manual (the page, the settings and the composer say
// so), "/" jumps to the search, the lock lifted in two steps shows the paid
// model with its price, and the page at two widths in both themes.

#include <gtest/gtest.h>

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

// U+E003 lies in the private use area where WebDriver puts its special keys, so it can be joined
// to plain text in one send_keys string.
const std::string backspace = "\xEE\x80\x83";  // WebDriver's U+E003

// The provider's route compares the Authorization header with this same constant, so rows in the
// table also prove that the app sent the key typed in by connect_session_key.
const std::string key = "sk-or-v1-e2e-library-0123456789";

// Two free models of supported families, one paid, one of no supported
// family (never listed).
const char* const catalogue = R"json({"data": [
  {"id": "openai/gpt-oss-20b:free", "name": "GPT OSS 20B (free)", "context_length": 131072,
   "description": "An open-weight model for agentic work.",
   "supported_parameters": ["tools", "reasoning"], "pricing": {"prompt": "0", "completion": "0"}},
  {"id": "google/gemma-3-27b-it:free", "name": "Gemma 3 27B (free)", "context_length": 16384,
   "pricing": {"prompt": "0", "completion": "0"}},
  {"id": "deepseek/deepseek-chat-v3.1", "name": "DeepSeek V3.1", "context_length": 163840,
   "supported_parameters": ["tools"], "pricing": {"prompt": "0.0000002", "completion": "0.0000008"}},
  {"id": "qwen/qwen3-32b", "name": "Qwen3 32B", "pricing": {"prompt": "0", "completion": "0"}}
]})json";

// The listed rows: name, context, access badge and the use button's state.
const std::string rows = R"js(
  return [...document.querySelectorAll(".model-table .model-row")].map((row) => ({
    name: row.querySelector(".model-identity strong").textContent,
    context: row.querySelector(".model-context").textContent,
    access: row.querySelector(".model-access").innerText.replace(/\s+/g, " ").trim(),
    use: row.querySelector(".model-use").getAttribute("aria-pressed"),
  }));
)js";

// Builds a script that is true when the table shows exactly these names in this order. The list is
// dumped twice: the first dump gives the array text, the second quotes it as a JavaScript string,
// so ["A"] becomes "[\"A\"]". Both sides are compact JSON, so a plain string comparison is enough.
std::string listed(const json& names) {
  return "return JSON.stringify((() => {" + rows + "})().map((r) => r.name)) === " + json(names.dump()).dump() + ";";
}

// Compares the elements themselves, so focus on some other field does not count.
std::string focused_search =
    "return document.activeElement === document.querySelector(\"input[aria-label='Search models']\");";

// Returns the result of the wait, so a caller can assert that the page is there before it reads
// the table.
bool open_models(Session& session) {
  session.click(session.find(".sidebar button[aria-label='Models']"));
  return wait_for(session, shows("Find the right mind for the job."));
}

// The steps build on each other: the model chosen under the lock is looked up later in the
// settings and the composer, and the lock is lifted only after that.
TEST(ModelLibraryE2E, LockUseSearchKeyAndLayout) {
  quorvane_test::HttpsFake provider("openrouter.ai");
  provider.route("GET", "/api/v1/models", [&](const FakeRequest& request) {
    if (request.header("authorization") != "Bearer " + key) return FakeReply::text(401, R"({"error": "bad key"})");
    return FakeReply::text(200, catalogue, "application/json");
  });
  Workbench app(QUORVANE_TEST_APP);
  app.serve(provider);
  auto& session = app.open();
  std::string why;
  ASSERT_TRUE(connect_session_key(session, "OpenRouter", key, &why)) << why;

  // With the lock on only the two free models are listed.
  ASSERT_TRUE(open_models(session));
  // Qwen3 32B has a zero price too, so its absence here comes from the family rule and not from
  // the lock. Once both rows are there, the checks below can read the page without waiting.
  ASSERT_TRUE(wait_for(session, listed({"GPT OSS 20B (free)", "Gemma 3 27B (free)"}))) << session.execute(rows).dump();
  EXPECT_EQ(session.execute(shows("Free-only lock is on.")), true);
  EXPECT_EQ(session.execute("return document.querySelector('.tab-count').textContent;"), "2 models");
  EXPECT_EQ(session.execute(shows("DeepSeek V3.1")), false);
  const auto free_rows = session.execute(rows);
  // The context is shown in thousands, not in units of 1024: 131072 becomes 131k, where a division
  // by 1024 would give 128k. No model is in use yet, hence "false".
  EXPECT_EQ(free_rows[0],
            json({{"name", "GPT OSS 20B (free)"}, {"context", "131k"}, {"access", "FREE"}, {"use", "false"}}));
  EXPECT_EQ(free_rows[1]["context"], "16k");

  // "Use" picks the model for manual routing.
  session.click(session.find("button[aria-label='Use GPT OSS 20B (free)']"));
  // The notice and the pressed button may appear at different moments, so each has its own wait.
  EXPECT_TRUE(wait_for(session, shows("Selected GPT OSS 20B (free).")));
  EXPECT_TRUE(wait_for(session, "return document.querySelector(\"button[aria-label='Use GPT OSS 20B (free)']\")"
                                ".getAttribute('aria-pressed') === 'true';"));
  // The choice is exclusive: with the first button pressed, this one must still be unpressed.
  EXPECT_EQ(session.execute("return document.querySelector(\"button[aria-label='Use Gemma 3 27B (free)']\")"
                            ".getAttribute('aria-pressed');"),
            "false");

  // "/" outside a field moves to the search; inside it, it is a character.
  session.execute("document.activeElement?.blur(); return true;");
  // If the search already had the focus, the key press below would prove nothing.
  ASSERT_EQ(session.execute(focused_search), false);
  session.press_keys({"/"});
  EXPECT_TRUE(wait_for(session, focused_search));
  // The slash that moved the focus must not end up in the box as well.
  EXPECT_EQ(session.execute("return document.activeElement.value;"), "");
  session.press_keys({"/"});
  EXPECT_TRUE(wait_for(session, "return document.activeElement.value === '/';"));
  const auto search = session.find("input[aria-label='Search models']");
  // The one backspace removes the slash typed above; otherwise the query would be "/gemma".
  session.send_keys(search, backspace + "gemma");
  EXPECT_TRUE(wait_for(session, listed({"Gemma 3 27B (free)"}))) << session.execute(rows).dump();
  // Five backspaces for the five letters of "gemma". Both rows must be back before the layout is
  // measured, since it counts two buttons.
  session.send_keys(search, backspace + backspace + backspace + backspace + backspace);
  ASSERT_TRUE(wait_for(session, listed({"GPT OSS 20B (free)", "Gemma 3 27B (free)"})));

  // Dark comes last and stays on, which the name of the final screenshot relies on.
  for (const char* theme : {"light", "dark"}) {
    ASSERT_TRUE(use_theme(session, theme)) << theme;
    for (const int width : {1440, 1000}) {
      ASSERT_TRUE(use_width(session, width)) << width;
      // The differences are in pixels, and anything above 0 fails: a page 1012 wide in a window of
      // 1000 gives an overflow of 12. A button counts only if it ends inside the window and has a
      // width, which leaves out hidden ones.
      const auto layout = session.execute(R"js(
        const table = document.querySelector(".model-table");
        const uses = [...document.querySelectorAll(".model-use")];
        const tabs = document.querySelector(".filter-tabs");
        return {
          // What the row could scroll up and down (a scroll bar beside the tabs).
          tabs_scroll: getComputedStyle(tabs).overflowY === "hidden" ? 0 : tabs.scrollHeight - tabs.clientHeight,
          overflow: document.documentElement.scrollWidth - window.innerWidth,
          table: table ? table.getBoundingClientRect().right <= window.innerWidth : false,
          uses: uses.filter((b) => b.getBoundingClientRect().right <= window.innerWidth && b.offsetWidth > 0).length,
        };
      )js");
      EXPECT_LE(layout["overflow"].get<double>(), 0) << width << " " << theme;
      EXPECT_EQ(layout["table"], true) << width << " " << theme;
      EXPECT_EQ(layout["uses"], 2) << width << " " << theme;
      EXPECT_LE(layout["tabs_scroll"].get<double>(), 0) << "the tab row scrolls up and down at " << width;
      save_screenshot(session, "models-" + std::to_string(width) + "-" + theme + ".png");
    }
  }
  // The loop leaves the window at 1000; the remaining steps and the last screenshot expect 1440.
  ASSERT_TRUE(use_width(session, 1440));

  // The settings and the composer follow the choice.
  ASSERT_TRUE(click_text(session, ".model-lock-note button", "Manage"));
  ASSERT_TRUE(wait_for(session, shows("Make it your workbench.")));
  ASSERT_TRUE(click_text(session, ".settings-nav button", "Models"));
  ASSERT_TRUE(wait_for(session, shows("Your models, in order")));
  // Finds the select through its label's text. Without such a field it gives null, so the wait
  // below keeps polling instead of failing inside the script.
  const std::string routing = R"js(
    const field = [...document.querySelectorAll("label.field")].find(
        (l) => l.querySelector("span") && l.querySelector("span").textContent === "Default routing");
    return field ? field.querySelector("select").value : null;
  )js";
  EXPECT_TRUE(wait_for(session, "return (() => {" + routing + "})() === 'manual';")) << session.execute(routing);
  session.click(session.find(".sidebar button[aria-label='Chat']"));
  // With no picker on the page the optional chaining gives undefined, which simply compares
  // unequal until the chat view is drawn.
  EXPECT_TRUE(
      wait_for(session, "return document.querySelector('.model-picker')?.textContent.trim() === 'GPT OSS 20B (free)';"))
      << session.execute("return document.querySelector('.model-picker')?.textContent ?? null;");
  session.click(session.find(".sidebar button[aria-label='Settings']"));
  ASSERT_TRUE(wait_for(session, shows("Make it your workbench.")));
  ASSERT_TRUE(click_text(session, ".settings-nav button", "Models"));
  ASSERT_TRUE(wait_for(session, shows("Your models, in order")));

  // Lifting the lock takes the toggle and the dialog's confirmation.
  session.click(session.find("button[role=switch][aria-label='Free-only lock']"));
  // The toggle by itself must only bring up this question; the catalogue opens after the dialog's
  // own button.
  ASSERT_TRUE(wait_for(session, shows("Show the paid model catalog?")));
  ASSERT_TRUE(click_text(session, "[role=dialog] button", "Show paid models"));
  ASSERT_TRUE(wait_for(session, shows("Model catalog unlocked")));

  ASSERT_TRUE(open_models(session));
  // Qwen3 32B is still absent, so lifting the lock leaves the family rule in force.
  ASSERT_TRUE(wait_for(session, listed({"GPT OSS 20B (free)", "Gemma 3 27B (free)", "DeepSeek V3.1"})))
      << session.execute(rows).dump();
  EXPECT_EQ(session.execute(shows("The full catalog is visible.")), true);
  // The catalogue gives prices per token: 0.0000002 times a million is $0.20, and 0.0000008 times
  // a million is $0.80. Index 2 is the paid model by the order asserted above.
  EXPECT_EQ(session.execute(rows)[2]["access"], "PAID $0.20 / $0.80 per 1M");
  save_screenshot(session, "models-unlocked-1440-dark.png");
}

}  // namespace
