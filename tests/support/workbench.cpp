/*
 * Drives the application's window through a WebDriver session: scripts run in the page find and
 * watch things, while clicks and typed text go through the driver. State the window should start
 * with is prepared first: `serve` collects arguments, and `remember_workspace` and
 * `remember_settings` write rows into the database under the data folder. `Workbench::open` then
 * starts the session, waits for the page to load, puts in the rejection recorder and passes the
 * first screens with `enter_workbench`. The later steps work on that open session, acting and then
 * polling the page until the result shows.
 */
#include "support/workbench.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/keyring.hpp"
#include "support/native_state.hpp"

namespace quorvane_test::workbench {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Marks the match so WebDriver can click it like a pointer would.
const std::string mark_by_text = R"js(
  const [scope, selector, label] = arguments;
  document.querySelectorAll("[data-qv-e2e-target]").forEach((e) => e.removeAttribute("data-qv-e2e-target"));
  const root = scope ? document.querySelector(scope) : document;
  if (!root) return false;
  const match = [...root.querySelectorAll(selector)].find((e) => e.textContent.trim() === label && !e.disabled);
  if (!match) return false;
  match.setAttribute("data-qv-e2e-target", "");
  return true;
)js";

// Keeps every rejection nobody handled: a failure the page started and
// forgot shows nowhere else.
const std::string record_rejections = R"js(
  if (!window.__qvRejections) {
    const rejections = [];
    window.addEventListener("unhandledrejection", (event) => {
      // Counted once every listener had its turn: one of the page's may take it.
      setTimeout(() => {
        if (event.defaultPrevented) return;
        const reason = event.reason;
        rejections.push(reason instanceof Error ? `${reason.name}: ${reason.message}\n${reason.stack ?? ""}` : String(reason));
      }, 0);
    });
    window.__qvRejections = rejections;
  }
  return true;
)js";

}  // namespace

// When the recorder is missing, the script answers a list with one message instead of an empty
// one, so a test that expects no rejections fails rather than passes unnoticed. An entry that is
// not a string is kept as its JSON text.
std::vector<std::string> unhandled_rejections(webdriver::Session& session) {
  const auto recorded = session.execute("return window.__qvRejections ?? ['the rejection recorder is not installed'];");
  std::vector<std::string> out;
  for (const auto& entry : recorded) out.push_back(entry.is_string() ? entry.get<std::string>() : entry.dump());
  return out;
}

// The page's bridge is taken as it stands at installation, so it must exist by then to have
// messages handed on; it gets them unchanged. A `channel_run` with index 7 and two data items is
// recorded as indexes 7 and 8, while `runs` rises by one. Parts are gathered only for an id with a
// waiter: parts [1] and [2] and a final value [3] settle it with [1, 2, 3]. A failed answer drops
// the parts and arrives as it came.
const std::string install_recorder = R"js(
  if (!window.__qvTest) {
    const test = { messages: [], runs: 0, waiters: new Map(), parts: new Map(), nextId: 1e9, generation: null,
                   keep: (m) => m };
    const page = window.__QUORVANE_IPC__;
    window.__QUORVANE_IPC__ = {
      deliver(m) {
        // A run of one channel's messages is recorded as the messages it
        // stands for, as the page's bridge reads it; `runs` counts them.
        if (m && m.kind === "channel_run" && Array.isArray(m.data)) {
          test.runs++;
          const generation = typeof m.generation === "string" ? { generation: m.generation } : {};
          m.data.forEach((data, k) =>
            test.messages.push(test.keep({ kind: "channel", channel: m.channel, index: m.index + k, data, ...generation })));
        } else {
          test.messages.push(test.keep(m));
        }
        if (m && m.kind === "answer" && m.id < 1e9 && typeof m.generation === "string") test.generation = m.generation;
        // An answer that comes in parts is handed to its waiter whole, as
        // the page's bridge puts it together.
        if (m && m.kind === "part" && test.waiters.has(m.id)) test.parts.set(m.id, [...(test.parts.get(m.id) ?? []), ...m.value]);
        if (m && m.kind === "answer" && test.waiters.has(m.id)) {
          const parts = test.parts.get(m.id);
          test.parts.delete(m.id);
          test.waiters.get(m.id)(parts && m.ok ? { ...m, value: [...parts, ...m.value], parts: true } : m);
          test.waiters.delete(m.id);
        }
        if (page) page.deliver(m);
      },
    };
    window.__qvTest = test;
  }
  return true;
)js";

// Messages recorded before this runs stay whole. `keep` shapes only the record: waiters and the
// page still get the full message. A JSON text of 4095 characters is kept, one of 4096 is replaced
// by its `length`.
const std::string record_briefly = R"js(
  window.__qvTest.keep = (m) => {
    if (!m || typeof m !== "object") return m;
    const text = JSON.stringify(m.value ?? m.payload ?? null);
    return text.length < 4096 ? m : { ...m, value: undefined, payload: undefined, length: text.length };
  };
  return true;
)js";

std::string shows(const std::string& text) {
  // Dumping the text as JSON gives a quoted JavaScript literal, so quotes, backslashes and line
  // breaks in it cannot end the string early.
  return "return document.body.innerText.includes(" + json(text).dump() + ");";
}

bool click_text(webdriver::Session& session, const std::string& selector, const std::string& label,
                const std::string& scope) {
  // An empty `scope` is falsy in the script and means the whole document. The script clears an
  // older mark before it sets a new one, so the lookup below meets the element chosen here.
  if (session.execute(mark_by_text, json::array({scope, selector, label})) != true) return false;
  session.click(session.find("[data-qv-e2e-target]"));
  return true;
}

bool enter_workbench(webdriver::Session& session) {
  // A guard against a hang: a first boot on two busy cores is slow.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // Each pass asks which screen shows and takes at most one step, so a screen that never comes is
  // simply not waited for. After a click the loop looks again instead of assuming the step worked.
  while (std::chrono::steady_clock::now() < deadline) {
    const auto screen = session.execute(R"js(
      const buttons = [...document.querySelectorAll("button")].map((b) => b.textContent.trim());
      if (document.querySelector("button[aria-label='Continue to local workbench']:not(:disabled)")) return "sign-in";
      if (document.querySelector("[role=dialog]") && buttons.includes("Skip for now")) return "introduction";
      if (document.querySelector(".app-shell .sidebar") && !document.querySelector("[role=dialog]") &&
          !document.querySelector(".loading-state")) return "workbench";
      return "booting";
    )js");
    if (screen == "workbench") return true;
    if (screen == "sign-in") session.click(session.find("button[aria-label='Continue to local workbench']"));
    // The result is left unused: if the button went away since the script ran, the next pass sees
    // the new screen.
    if (screen == "introduction") click_text(session, "[role=dialog] button", "Skip for now");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool use_theme(webdriver::Session& session, const std::string& theme) {
  const std::string is = "return document.documentElement.getAttribute('data-theme') === " + json(theme).dump() + ";";
  // The button toggles, so a click when the theme is already right would turn the page away from
  // `theme`.
  if (session.execute(is) == true) return true;
  session.click(session.find("button[aria-label='Toggle color theme']"));
  return webdriver::wait_for(session, is);
}

void remember_workspace(const Workbench& app, const fs::path& folder) {
  auto native = quorvane_test::fresh_native(app.data_dir());
  // `canonical` throws for a path that does not exist, so the folder must be made first. It also
  // resolves symbolic links, so the stored path is the real one.
  quorvane_test::exec_sql(*native, "INSERT OR REPLACE INTO kv(key,value) VALUES('workspace'," +
                                       sql_text(fs::canonical(folder).string()) + ")");
}

void remember_settings(const Workbench& app, const json& settings) {
  auto native = quorvane_test::fresh_native(app.data_dir());
  quorvane_test::exec_sql(*native,
                          "INSERT OR REPLACE INTO kv(key,value) VALUES('settings'," + sql_text(settings.dump()) + ")");
}

SignedIn::SignedIn(const std::string& token) : store_(quorvane_lib::platform::keyring::secret_service()) {
  auto secret = quorvane_lib::credentials::secret(store_, "github");
  // True needs both steps, an entry from the store and a password accepted by it. A test has to
  // look at `stored` before it relies on being signed in.
  stored = secret && secret->set_password(token).has_value();
}

SignedIn::~SignedIn() {
  // Runs even when `stored` is false, and drops the result since a destructor cannot return it.
  if (auto secret = quorvane_lib::credentials::secret(store_, "github")) (void)secret->delete_all_credentials();
}

bool start_shell(webdriver::Session& session) {
  // The panel's shortcut: Control with the backquote key.
  session.execute(R"js(
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "`", code: "Backquote", ctrlKey: true, bubbles: true }));
    return true;
  )js");
  if (!webdriver::wait_for(session, shows("A terminal, right where you need it."))) return false;
  if (!click_text(session, "button", "Start a shell")) return false;
  if (!webdriver::wait_for(session, "return !!document.querySelector('.terminal-container .xterm-helper-textarea');")) {
    return false;
  }
  // The input field can exist before the shell has printed anything; waiting for text in the rows
  // keeps a test from typing ahead of the prompt.
  return webdriver::wait_for(session, R"js(
    const rows = document.querySelector(".terminal-container .xterm-rows");
    return !!rows && rows.textContent.trim().length > 0;
  )js");
}

void type_line(webdriver::Session& session, const std::string& line) {
  // The three bytes are U+E007 in UTF-8, the code WebDriver uses for the Enter key.
  session.send_keys(session.find(".terminal-container .xterm-helper-textarea"), line + "\xEE\x80\x87");
}

bool use_width(webdriver::Session& session, int width, int height) {
  session.set_window_size(width, height);
  // Only the width is waited for; a height the window did not take goes unnoticed here.
  return webdriver::wait_for(session, "return window.innerWidth === " + std::to_string(width) + ";");
}

bool connect_session_key(webdriver::Session& session, const std::string& provider, const std::string& key,
                         std::string* why) {
  const std::string card = "[data-qv-card=" + json(provider).dump() + "]";
  session.click(session.find(".sidebar button[aria-label='Settings']"));
  // The marks are set again on each poll, so cards drawn late get theirs too. The selector is
  // dumped a second time to become a JavaScript string, which escapes the quotes already in it.
  const bool found = webdriver::wait_for(session, R"js(
    const cards = [...document.querySelectorAll(".provider-card")];
    for (const card of cards) card.setAttribute("data-qv-card", card.querySelector("h3").textContent);
    return !!document.querySelector()js" + json(card).dump() +
                                                      R"js();
  )js");
  if (!found) return false;
  session.click(session.find(card + " select option[value=session]"));
  // The key is typed only once the card's choice reads `session`, so it is not entered under
  // another choice.
  if (!webdriver::wait_for(
          session, "return document.querySelector(" + json(card + " select").dump() + ").value === 'session';")) {
    return false;
  }
  session.send_keys(session.find(card + " input[aria-label=" + json(provider + " API key").dump() + "]"), key);
  if (!click_text(session, "button", "Connect", card)) return false;
  const auto text = "document.querySelector(" + json(card).dump() + ").innerText";
  if (webdriver::wait_for(session, "return " + text + ".includes('Connection verified');")) return true;
  // `why` is filled only when the check itself does not succeed; the earlier returns leave it
  // untouched. The text is a JSON dump, so it comes quoted, with line breaks escaped.
  if (why) *why = session.execute("return " + text + ";").dump();
  return false;
}

void save_screenshot(webdriver::Session& session, const std::string& name) {
  const auto png = session.screenshot();
  // The size comes first because `substr(1, 3)` throws on an empty string. A failed assertion only
  // leaves this function; the caller goes on.
  ASSERT_GT(png.size(), 8u);
  ASSERT_EQ(png.substr(1, 3), "PNG");
  const auto folder = fs::path(QUORVANE_BINARY_DIR) / "artifacts";
  fs::create_directories(folder);
  std::ofstream(folder / name, std::ios::binary) << png;
}

std::string sql_text(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    out += c;
    // A quote is written twice, so it's becomes 'it''s'.
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// `driver_` is built from `home_`, so `home_` has to stay declared before it in the class.
Workbench::Workbench(std::string binary) : binary_(std::move(binary)), driver_(home_.path()) {}

void Workbench::serve(const HttpsFake& fake) {
  const auto pem = home_.path() / ("ca-" + fake.host() + ".pem");
  std::ofstream(pem, std::ios::binary) << fake.ca_pem();
  // Arguments are read when `open` starts the window, so a fake served later has no effect on it.
  // The file name carries the host, which keeps the authorities of several fakes apart.
  args_.push_back("--trust-root=" + pem.string());
  args_.push_back("--connect-to=" + fake.host() + "=" + std::to_string(fake.port()));
}

webdriver::Session& Workbench::open() {
  session_ = driver_.start(binary_, args_);
  EXPECT_TRUE(webdriver::wait_for(*session_, "return document.readyState === 'complete';"));
  // Goes in before the first clicks, because a rejection raised before the listener exists is not
  // recorded.
  EXPECT_EQ(session_->execute(record_rejections), true);
  EXPECT_TRUE(enter_workbench(*session_)) << "the workbench did not come up";
  // The session stays owned by this object, and another `open` replaces it, which ends the life of
  // the one returned before. The checks above do not stop the function, so a session comes back
  // even when one failed.
  return *session_;
}

}  // namespace quorvane_test::workbench
