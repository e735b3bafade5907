// The terminal in the real window: a workspace restored from the data folder,
// the panel opened with its shortcut, a shell started from the empty state,
// and a command typed into the emulator whose output comes back on screen.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/native_state.hpp"
#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"

namespace {

using nlohmann::json;
using quorvane_test::TempDir;
using quorvane_test::webdriver::Driver;
using quorvane_test::webdriver::Session;
using quorvane_test::webdriver::wait_for;
namespace fs = std::filesystem;

const std::string app_binary = QUORVANE_TEST_APP;

const std::string mark_by_text = R"js(
  const [selector, label] = arguments;
  document.querySelectorAll("[data-qv-e2e-target]").forEach((e) => e.removeAttribute("data-qv-e2e-target"));
  const match = [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === label && !e.disabled);
  if (!match) return false;
  match.setAttribute("data-qv-e2e-target", "");
  return true;
)js";

bool click_text(Session& session, const std::string& selector, const std::string& label) {
  if (session.execute(mark_by_text, json::array({selector, label})) != true) return false;
  session.click(session.find("[data-qv-e2e-target]"));
  return true;
}

bool enter_workbench(Session& session) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto screen = session.execute(R"js(
      const buttons = [...document.querySelectorAll("button")].map((b) => b.textContent.trim());
      if (buttons.includes("Continue to local workbench")) return "sign-in";
      if (document.querySelector("[role=dialog]") && buttons.includes("Skip for now")) return "introduction";
      if (document.querySelector(".app-shell .sidebar") && !document.querySelector("[role=dialog]") &&
          !document.querySelector(".loading-state")) return "workbench";
      return "booting";
    )js");
    if (screen == "workbench") return true;
    if (screen == "sign-in") click_text(session, "button", "Continue to local workbench");
    if (screen == "introduction") click_text(session, "[role=dialog] button", "Skip for now");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string sql_text(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace

TEST(TerminalE2E, EchoHiInANewShell) {
  TempDir home;
  fs::create_directories(home / "project");
  {
    // The last workspace, as a previous run would have left it.
    auto native = quorvane_test::fresh_native(home / ".local/share/org.quorvane.desktop");
    quorvane_test::exec_sql(*native, "INSERT OR REPLACE INTO kv(key,value) VALUES('workspace'," +
                                         sql_text(fs::canonical(home / "project").string()) + ")");
  }
  Driver driver(home.path());
  auto session = driver.start(app_binary);
  ASSERT_TRUE(wait_for(*session, "return document.readyState === 'complete';"));
  ASSERT_TRUE(enter_workbench(*session));

  // The panel's shortcut: Control with the backquote key.
  session->execute(R"js(
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "`", code: "Backquote", ctrlKey: true, bubbles: true }));
    return true;
  )js");
  ASSERT_TRUE(wait_for(*session, "return document.body.innerText.includes('A terminal, right where you need it.');"));
  ASSERT_TRUE(click_text(*session, "button", "Start a shell"));
  ASSERT_TRUE(wait_for(*session, "return !!document.querySelector('.terminal-container .xterm-helper-textarea');"));
  // The shell's prompt shows before anything is typed.
  ASSERT_TRUE(wait_for(*session, R"js(
    const rows = document.querySelector(".terminal-container .xterm-rows");
    return !!rows && rows.textContent.trim().length > 0;
  )js"));

  session->send_keys(session->find(".terminal-container .xterm-helper-textarea"), "echo hi\xEE\x80\x87");
  EXPECT_TRUE(wait_for(*session, R"js(
    const rows = [...document.querySelectorAll(".terminal-container .xterm-rows > div")];
    return rows.some((row) => row.textContent.trim() === "hi");
  )js"))
      << session->execute("return document.querySelector('.terminal-container .xterm-rows')?.textContent ?? null;");
  EXPECT_TRUE(session->execute("return document.body.innerText.includes('Shell 1');") == true);
}
