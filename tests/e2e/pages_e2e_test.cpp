// The workbench's pages end to end: the home page at the common window
// widths in both themes, its composer's Enter after an input method's
// composition, a provider key kept for this session only from the Settings
// page, and the Usage page reading a usage log written beforehand.
// Each test drives the test executable's real window under its own HOME.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "state/sql.hpp"
#include "support/workbench.hpp"

namespace {

using nlohmann::json;
using quorvane_test::webdriver::wait_for;
using namespace quorvane_test::workbench;

namespace fs = std::filesystem;

const std::string app_binary = QUORVANE_TEST_APP;

TEST(HomePageE2E, RendersAtCommonWidthsInBothThemes) {
  Workbench app(app_binary);
  auto& session = app.open();

  ASSERT_TRUE(wait_for(session, shows("What are we working on?")));
  for (const char* text : {"Your code. Your models. Your keys.", "Make yourself at home", "Bring your own AI",
                           "Give your ideas a place", "Open source. Local first. Yours to build with."}) {
    EXPECT_EQ(session.execute(shows(text)), true) << text;
  }
  // A fresh data folder: no provider key and no project yet.
  EXPECT_EQ(session.execute(R"js(
    const caption = document.querySelector(".setup-section .section-caption .mono");
    return caption ? caption.textContent.trim() : null;
  )js"),
            "0 / 2 ready");
  EXPECT_EQ(session.execute("return document.querySelector('.main-header strong').textContent;"), "Workspace");

  for (const char* theme : {"light", "dark"}) {
    ASSERT_TRUE(use_theme(session, theme)) << theme;
    for (const int width : {1440, 1200, 1000}) {
      session.set_window_size(width, 940);
      ASSERT_TRUE(wait_for(session, "return window.innerWidth === " + std::to_string(width) + ";"))
          << "width " << width << ", page is " << session.execute("return window.innerWidth;");
      // Nothing spills out sideways and the home page keeps its parts.
      const auto layout = session.execute(R"js(
        const home = document.querySelector(".home-page");
        return {
          overflow: document.documentElement.scrollWidth - window.innerWidth,
          home: home ? home.getBoundingClientRect().width : 0,
          actions: home ? [...home.querySelectorAll(".home-actions button")].filter((b) => b.offsetWidth > 0).length : 0,
          background: getComputedStyle(document.body).backgroundColor,
        };
      )js");
      EXPECT_LE(layout["overflow"].get<double>(), 0) << width << " " << theme;
      EXPECT_GT(layout["home"].get<double>(), 300) << width << " " << theme;
      EXPECT_EQ(layout["actions"], 3) << width << " " << theme;
      EXPECT_EQ(layout["background"], std::string(theme) == "dark" ? "rgb(14, 14, 14)" : "rgb(255, 255, 255)");
      save_screenshot(session, "home-" + std::to_string(width) + "-" + theme + ".png");
    }
  }
  // The button saved the choice: a reloaded page comes back dark.
  session.set_window_size(1440, 940);
  session.execute("location.reload(); return true;");
  ASSERT_TRUE(wait_for(
      session, "return document.readyState === 'complete' && !!document.querySelector('.sidebar, .login-screen');"));
  ASSERT_TRUE(enter_workbench(session));
  EXPECT_TRUE(wait_for(session, "return document.documentElement.getAttribute('data-theme') === 'dark';"));
}

TEST(HomePageE2E, ColourTokensChangeOnlyForTheDarkTheme) {
  Workbench app(app_binary);
  auto& session = app.open();
  const auto tokens = session.execute(R"js(
    const root = document.documentElement;
    const before = root.getAttribute("data-theme");
    const read = (theme) => {
      root.setAttribute("data-theme", theme);
      const style = getComputedStyle(root);
      return { surface: style.getPropertyValue("--surface").trim(), text: style.getPropertyValue("--text").trim() };
    };
    const out = { light: read("light"), dark: read("dark"), sepia: read("sepia") };
    root.setAttribute("data-theme", before);
    return out;
  )js");
  EXPECT_EQ(tokens["light"]["surface"], "#fff");
  EXPECT_EQ(tokens["light"]["text"], "#141414");
  EXPECT_EQ(tokens["dark"]["surface"], "#0e0e0e");
  EXPECT_EQ(tokens["dark"]["text"], "#f1f1f1");
  // A value the style sheet does not know falls back to the light tokens.
  EXPECT_EQ(tokens["sepia"], tokens["light"]);
}

// An input method commits its text with Enter; WebKit can deliver that Enter
// after compositionend, no longer marked as composing but with the key code
// of input-method keys (229). It must not send. Then a plain Enter does: the
// home page's task composer without a project answers with its refusal.
TEST(ComposerE2E, TheEnterThatCommitsACompositionDoesNotSend) {
  Workbench app(app_binary);
  auto& session = app.open();
  ASSERT_TRUE(wait_for(session, shows("What are we working on?")));
  const auto box = session.find("textarea[aria-label='Describe your task']");
  session.send_keys(box, "Fix the footer");
  ASSERT_TRUE(wait_for(session, "return document.querySelector('textarea').value === 'Fix the footer';"));

  const auto composed = session.execute(R"js(
    const box = document.querySelector("textarea[aria-label='Describe your task']");
    box.focus();
    box.dispatchEvent(new CompositionEvent("compositionstart", { bubbles: true, data: "" }));
    box.dispatchEvent(new CompositionEvent("compositionupdate", { bubbles: true, data: "あ" }));
    box.dispatchEvent(new CompositionEvent("compositionend", { bubbles: true, data: "あ" }));
    const enter = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, key: "Enter", code: "Enter", isComposing: false });
    // The engine's own events carry the legacy code; a scripted one is given it.
    if (enter.keyCode !== 229) Object.defineProperty(enter, "keyCode", { get: () => 229 });
    box.dispatchEvent(enter);
    return { keyCode: enter.keyCode, isComposing: enter.isComposing, prevented: enter.defaultPrevented };
  )js");
  EXPECT_EQ(composed["keyCode"], 229);
  EXPECT_EQ(composed["isComposing"], false);
  EXPECT_EQ(composed["prevented"], false) << "the composer took the committing Enter as a send";
  const std::string refusal = "Open a project folder before starting a coding task.";
  // Nothing was sent: no refusal comes, and the text stays in the box. A key
  // typed after the Enter (and taken back) has reached the box only once the
  // page has done all the Enter started, a refusal included.
  session.send_keys(box, "!");
  ASSERT_TRUE(wait_for(session, "return document.querySelector('textarea').value === 'Fix the footer!';"));
  session.send_keys(box, "\uE003");
  ASSERT_TRUE(wait_for(session, "return document.querySelector('textarea').value === 'Fix the footer';"));
  EXPECT_EQ(session.execute(shows(refusal)), false);
  EXPECT_EQ(session.execute("return document.querySelector('textarea').value;"), "Fix the footer");

  // The same box sends on a plain Enter from the keyboard.
  session.send_keys(box, "\uE007");
  EXPECT_TRUE(wait_for(session, shows(refusal)));
}

TEST(SettingsPageE2E, ProviderKeyKeptForThisSessionOnly) {
  Workbench app(app_binary);
  auto& session = app.open();
  session.click(session.find(".sidebar button[aria-label='Settings']"));
  ASSERT_TRUE(wait_for(session, shows("Make it your workbench.")));
  EXPECT_EQ(session.execute("return document.querySelector('.settings-nav [aria-current=true]').textContent.trim();"),
            "Providers");

  // Each provider's card, found by its heading.
  ASSERT_TRUE(wait_for(session, R"js(
    const cards = [...document.querySelectorAll(".provider-card")];
    for (const card of cards) card.setAttribute("data-qv-card", card.querySelector("h3").textContent);
    return cards.length === 2 && !!document.querySelector("[data-qv-card=NVIDIA]");
  )js"));
  const auto badge = [&](const std::string& name) {
    return session.execute("return document.querySelector('[data-qv-card=" + name + "] .badge').textContent.trim();");
  };
  EXPECT_EQ(badge("NVIDIA"), "Not connected");
  EXPECT_EQ(badge("OpenRouter"), "Not connected");

  session.click(session.find("[data-qv-card=NVIDIA] select option[value=session]"));
  ASSERT_TRUE(wait_for(session, "return document.querySelector('[data-qv-card=NVIDIA] select').value === 'session';"));
  EXPECT_TRUE(wait_for(session, shows("This key will be cleared when Quorvane quits.")));

  session.send_keys(session.find("[data-qv-card=NVIDIA] input[aria-label='NVIDIA API key']"), "nvapi-test-0123456789");
  ASSERT_TRUE(click_text(session, "button", "Connect", "[data-qv-card=NVIDIA]"));

  EXPECT_TRUE(wait_for(session, R"js(
    return document.querySelector("[data-qv-card=NVIDIA] .badge").textContent.trim() === "Session key";
  )js"))
      << badge("NVIDIA");
  EXPECT_EQ(badge("OpenRouter"), "Not connected");
  EXPECT_TRUE(wait_for(session, R"js(
    return document.querySelector("[data-qv-card=NVIDIA]").textContent.includes("Clear session key");
  )js"));
  // The typed key is not left in the field.
  EXPECT_EQ(session.execute("return document.querySelector('[data-qv-card=NVIDIA] input').value;"), "");
  EXPECT_TRUE(wait_for(session, shows("1 provider connected")));
  save_screenshot(session, "settings-providers.png");
}

// A usage log in the application's own database, written before it starts.
void seed_usage(const fs::path& data_dir, long long now_ms) {
  fs::create_directories(data_dir);
  fs::permissions(data_dir, fs::perms::owner_all, fs::perm_options::replace);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data_dir / "quorvane.sqlite3").c_str(), &db), SQLITE_OK);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close);
  char* message = nullptr;
  ASSERT_EQ(sqlite3_exec(db, std::string(quorvane_lib::state::sql::schema).c_str(), nullptr, nullptr, &message),
            SQLITE_OK)
      << (message ? message : "");
  const long long day = 24LL * 60 * 60 * 1000;
  const std::string rows = "INSERT INTO kv(key,value) VALUES('settings','{\"onboarding\":true}');"
                           "INSERT INTO usage(time,provider,model,input,output,cost,latency,failed) VALUES"
                           "(" +
                           std::to_string(now_ms - 60000) +
                           ",'nvidia','deepseek-ai/deepseek-v3.1',120,80,0.0125,400,0),"
                           "(" +
                           std::to_string(now_ms - 30000) +
                           ",'openrouter','qwen/qwen3-coder:free',300,150,0,600,0),"
                           "(" +
                           std::to_string(now_ms) +
                           ",'nvidia','deepseek-ai/deepseek-v3.1',45,0,0.002,200,1),"
                           "(" +
                           std::to_string(now_ms - 10 * day) +
                           ",'openrouter','moonshotai/kimi-k2:free',500,500,0,100,0);";
  ASSERT_EQ(sqlite3_exec(db, rows.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
}

TEST(UsagePageE2E, ShowsTheRequestsInTheLog) {
  Workbench app(app_binary);
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  seed_usage(app.data_dir(), now);
  auto& session = app.open();

  session.click(session.find(".sidebar button[aria-label='Usage']"));
  ASSERT_TRUE(wait_for(session, shows("Know what your models use.")));
  const std::string metrics = R"js(
    const out = {};
    for (const cell of document.querySelectorAll(".usage-metrics > div")) {
      out[cell.querySelector("span").textContent] = cell.querySelector("strong").textContent;
    }
    return out;
  )js";
  // The page opens on the last seven days: the row from ten days ago is left out.
  ASSERT_TRUE(
      wait_for(session, "return document.querySelectorAll('.usage-table > div:not(.usage-table-head)').length === 3;"))
      << session.execute(metrics).dump();
  const auto week = session.execute(metrics);
  EXPECT_EQ(week["Requests"], "3");
  EXPECT_EQ(week["Input tokens"], "465");
  EXPECT_EQ(week["Output tokens"], "230");
  EXPECT_EQ(week["Estimated cost"], "$0.0145");
  EXPECT_EQ(session.execute(shows("1 failed · 400 ms average")), true);

  const auto table = session.execute(R"js(
    return [...document.querySelectorAll(".usage-table > div:not(.usage-table-head)")].map((row) => ({
      model: row.querySelector("strong").textContent,
      provider: row.querySelector("small").textContent,
      result: row.querySelector(".badge").textContent.trim(),
    }));
  )js");
  ASSERT_EQ(table.size(), 3u) << table.dump();
  // Newest first.
  EXPECT_EQ(table[0], json({{"model", "deepseek-ai/deepseek-v3.1"}, {"provider", "nvidia"}, {"result", "Failed"}}));
  EXPECT_EQ(table[1], json({{"model", "qwen/qwen3-coder:free"}, {"provider", "openrouter"}, {"result", "Completed"}}));
  EXPECT_EQ(table[2]["model"], "deepseek-ai/deepseek-v3.1");
  save_screenshot(session, "usage.png");

  ASSERT_TRUE(click_text(session, ".tabs button", "This month"));
  ASSERT_TRUE(
      wait_for(session, "return document.querySelectorAll('.usage-table > div:not(.usage-table-head)').length === 4;"));
  const auto month = session.execute(metrics);
  EXPECT_EQ(month["Requests"], "4");
  EXPECT_EQ(month["Input tokens"], "965");
  EXPECT_EQ(session.execute(shows("moonshotai/kimi-k2:free")), true);
}

}  // namespace
