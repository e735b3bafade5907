// The desktop shell end to end: the test executable's real window, driven
// through WebKitWebDriver under a throw-away HOME.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_portal.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"
#include "support/workbench.hpp"
#include "support/x_windows.hpp"

namespace {

using nlohmann::json;
using quorvane_test::TempDir;
using quorvane_test::webdriver::Driver;
using quorvane_test::webdriver::Session;
using quorvane_test::webdriver::wait_for;

using quorvane_test::workbench::install_recorder;

// Checks how the desktop shell and its page deal with each other: commands and their answers,
// channel and event messages, script and navigation limits, link opening, window size and colour
// scheme. The ShellE2E tests share one running window. Before each of them the fixture installs a
// recorder in the page, then a test sends a command or acts on the page and reads back what was
// recorded. Since page and window carry over from test to test, a test clears old messages before
// counting and takes away the elements it added. The restart and theme tests start windows of
// their own, because they need control over what happens before the start.
const std::string app_binary = QUORVANE_TEST_APP;

// Sends one command the way the page's bridge does; answers the shell's
// answer message, or {refused} when the shell did not take the message.
const std::string send_command = R"js(
  const [cmd, args, done] = arguments;
  const test = window.__qvTest;
  const id = ++test.nextId;
  test.waiters.set(id, done);
  window.webkit.messageHandlers.quorvane.postMessage(JSON.stringify({ id, cmd, args })).then(
    (refusal) => {
      if (refusal !== null && refusal !== undefined) {
        test.waiters.delete(id);
        done({ refused: String(refusal) });
      }
    },
    (error) => {
      test.waiters.delete(id);
      done({ refused: String(error) });
    });
)js";

// The statics are raw pointers because the suite hooks, not a scope, decide how long the window
// lives. A test that changes the page, its recorded messages or the window size changes them for
// the tests after it, and GoogleTest runs these in the order written unless told to shuffle.
class ShellE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempDir();
    driver_ = new Driver(home_->path());
    session_ = driver_->start(app_binary).release();
    ASSERT_TRUE(wait_for(*session_, "return document.readyState === 'complete';"));
  }

  // Deletes in the reverse order of creation: the session needs its driver, and the driver was
  // given the home folder's path.
  static void TearDownTestSuite() {
    delete session_;
    delete driver_;
    delete home_;
  }

  // A fatal failure here keeps the test body from running, so no test goes on with a null session
  // or without window.__qvTest, which send_command and recorded() both use.
  void SetUp() override {
    ASSERT_NE(session_, nullptr);
    ASSERT_EQ(session_->execute(install_recorder), true);
  }

  // Returns once the page's done callback is called, with either the answer message (kind, id, ok,
  // and value or error) or {refused}. A command that fails still gives an answer with ok false, so
  // callers have to look at ok.
  static json command(const std::string& name, json args = json::object()) {
    return session_->execute_async(send_command, json::array({name, std::move(args)}));
  }

  static json recorded() { return session_->execute("return window.__qvTest.messages;"); }
  static void clear_recorded() { session_->execute("window.__qvTest.messages = []; return true;"); }

  static inline TempDir* home_ = nullptr;
  static inline Driver* driver_ = nullptr;
  static inline Session* session_ = nullptr;
};

// crypto.subtle exists only in secure contexts, so its presence confirms in practice what
// isSecureContext reports for the custom scheme.
TEST_F(ShellE2E, PageLoadsFromOwnSchemeAsSecureContextAndShowsFirstScreen) {
  const auto page = session_->execute(R"js(
    return {
      href: location.href,
      title: document.title,
      shell: window.__QUORVANE_SHELL__ === true,
      secure: window.isSecureContext,
      subtle: typeof crypto.subtle === "object",
    };
  )js");
  EXPECT_EQ(page["href"], "quorvane://app/index.html");
  EXPECT_EQ(page["title"], "Quorvane");
  EXPECT_EQ(page["shell"], true);
  EXPECT_EQ(page["secure"], true);
  EXPECT_EQ(page["subtle"], true);
  // The front end's bundle ran: its first render (here the sign-in screen)
  // replaced the document's own first frame, the busy shell, in #root.
  EXPECT_TRUE(wait_for(*session_, R"js(
    const root = document.getElementById("root");
    return root.childElementCount > 0 && !root.querySelector(".app-shell[aria-busy]");
  )js"));

  const auto png = session_->screenshot();
  // A PNG opens with an eight-byte signature whose second to fourth bytes spell "PNG". The fatal
  // size check stops an empty or cut-off picture before it is compared or written to the artifacts
  // folder.
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  const auto folder = std::filesystem::path(QUORVANE_BINARY_DIR) / "artifacts";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "first-screen.png", std::ios::binary) << png;
}

// Holds only while the shared window still has the size it started with, so it has to run before
// WindowDoesNotShrinkBelowItsMinimumSize, which resizes it.
TEST_F(ShellE2E, PageSizeIsTheConfiguredWindowSize) {
  const auto size = session_->execute("return [window.innerWidth, window.innerHeight];");
  EXPECT_EQ(size, json::array({1440, 940}));
}

// What the desktop (task bar, window switcher) shows: the window's own X
// title, not the program's file name, on a window whose class is the
// program's identifier, the name of its menu entry.
TEST_F(ShellE2E, TheDesktopSeesTheWindowTitle) {
  std::vector<std::string> titles;
  for (const auto& window : quorvane_test::x_windows::top_windows()) {
    if (window.viewable && window.instance == "org.quorvane.desktop") titles.push_back(window.title);
  }
  // Comparing the whole list also checks the count: a second viewable window of this class fails
  // the test, even with the right title.
  EXPECT_EQ(titles, std::vector<std::string>{"Quorvane"});
}

// The page's engine sizes its heap as on a machine of at most 8 GiB: on a
// larger one it let a terminal flood grow the web process past 550 MB.
TEST_F(ShellE2E, ThePagesHeapIsSizedForAtMostEightGibibytes) {
  // Both factors are widened before the multiplication so the byte count cannot overflow a
  // narrower type. With 16 GiB the product is 17179869184, above 8ull << 30 (8589934592), so the
  // variable must hold that limit; with exactly 8 GiB or less it is expected to be absent, which
  // reads as an empty string.
  const auto memory =
      static_cast<unsigned long long>(sysconf(_SC_PHYS_PAGES)) * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
  const std::string expected = memory > (8ull << 30) ? "8589934592" : "";
  std::vector<std::string> found;
  for (const pid_t pid : quorvane_test::live_descendants(driver_->pid())) {
    // Linux keeps only 15 characters of a process name, so "WebKitWebProcess" loses its last
    // letter.
    if (!quorvane_test::process_name(pid).starts_with("WebKitWebProces")) continue;
    std::ifstream environ("/proc/" + std::to_string(pid) + "/environ");
    std::string value;
    // Entries in /proc/<pid>/environ end in a NUL byte, not a newline. The prefix
    // "JSC_forceRAMSize=" is 17 characters long, so substr(17) leaves the value alone.
    for (std::string entry; std::getline(environ, entry, '\0');) {
      if (entry.starts_with("JSC_forceRAMSize=")) value = entry.substr(17);
    }
    found.push_back(value);
  }
  EXPECT_EQ(found, std::vector<std::string>{expected});
}

TEST_F(ShellE2E, CommandRoundTripAndUnknownNames) {
  const auto answer = command("workspace_current");
  EXPECT_EQ(answer["kind"], "answer");
  EXPECT_EQ(answer["ok"], true);
  EXPECT_TRUE(answer["value"].is_null());  // a fresh data folder has no workspace

  const auto unknown = command("Settings_get");
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_EQ(unknown["error"], "Command Settings_get not found");

  // A malformed message never becomes a command, so no answer message is awaited here. The refusal
  // is the value the promise resolves to; a rejected promise would put "rejected: " in front and
  // fail the comparison.
  const auto refused = session_->execute_async(R"js(
    const done = arguments[0];
    window.webkit.messageHandlers.quorvane.postMessage("not json").then(done, (e) => done("rejected: " + e));
  )js");
  EXPECT_EQ(refused, "invalid message: not a JSON object");
}

// One counter checks order and completeness together. Index and data must both equal the number of
// messages seen so far, from 0 to 999, so a lost, repeated or swapped message fails at its place.
// The answered flag catches a message that was delivered, but only after the answer.
TEST_F(ShellE2E, ChannelMessagesArriveInOrderBeforeTheAnswer) {
  clear_recorded();
  const auto answer = command("test_stream", {{"onData", "__CHANNEL__:424242"}, {"count", 1000}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["value"], 1000);

  const auto messages = recorded();
  std::size_t seen = 0;
  bool answered = false;
  for (const auto& m : messages) {
    if (m["kind"] == "channel" && m["channel"] == 424242) {
      EXPECT_FALSE(answered) << "channel message after the answer";
      EXPECT_EQ(m["index"], seen);
      EXPECT_EQ(m["data"], seen);
      ++seen;
    } else if (m["kind"] == "answer" && m["id"] == answer["id"]) {
      answered = true;
    }
  }
  EXPECT_EQ(seen, 1000u);
  EXPECT_TRUE(answered);
}

TEST_F(ShellE2E, EventsReachThePage) {
  clear_recorded();
  const json payload = {{"id", "t1"}, {"data", "hello"}};
  ASSERT_EQ(command("test_emit", {{"event", "terminal-output"}, {"payload", payload}})["ok"], true);
  // Read straight after the answer with no wait, so the event must have reached the page by then.
  const auto messages = recorded();
  bool found = false;
  for (const auto& m : messages) {
    if (m["kind"] == "event" && m["event"] == "terminal-output" && m["payload"] == payload) found = true;
  }
  EXPECT_TRUE(found) << messages.dump();
}

TEST_F(ShellE2E, PolicyRefusesInlineScriptsAndConnections) {
  // A failed fetch alone proves little, since nothing may be listening at that address; the
  // connect-src violation shows that the policy stopped it. Violation events can come after the
  // fetch fails, hence the 100 ms pause before reporting.
  const auto outcome = session_->execute_async(R"js(
    const done = arguments[0];
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
    const script = document.createElement("script");
    script.textContent = "window.__qvInlineRan = true;";
    document.body.appendChild(script);
    fetch("https://127.0.0.1:9/probe").then(
      () => done({ inline: window.__qvInlineRan === true, fetched: true, violations }),
      () => setTimeout(() => done({ inline: window.__qvInlineRan === true, fetched: false, violations }), 100));
  )js");
  EXPECT_EQ(outcome["inline"], false);
  EXPECT_EQ(outcome["fetched"], false);
  const auto violations = outcome["violations"].dump();
  // Searches for a part of the text because an engine may report the narrower script-src-elem for
  // an inline script.
  EXPECT_NE(violations.find("script-src"), std::string::npos) << violations;
  EXPECT_NE(violations.find("connect-src"), std::string::npos) << violations;
}

TEST_F(ShellE2E, NavigationToAnotherOriginIsRefused) {
  // The marker lives on the window object and is lost if the document is replaced. It therefore
  // reveals a reload of the same address, which location.href alone would not show.
  session_->execute("window.__qvSameDocument = true; return true;");
  session_->execute_async(R"js(
    const done = arguments[0];
    const link = document.createElement("a");
    link.href = "http://127.0.0.1:9/elsewhere";
    link.id = "qv-plain-link";
    link.textContent = "elsewhere";
    document.body.appendChild(link);
    location.href = "http://127.0.0.1:9/away";
    setTimeout(() => done(true), 300);
  )js");
  session_->click(session_->find("#qv-plain-link"));
  const auto page = session_->execute("return { href: location.href, same: window.__qvSameDocument === true };");
  EXPECT_EQ(page["href"], "quorvane://app/index.html");
  EXPECT_EQ(page["same"], true);
  session_->execute("document.getElementById('qv-plain-link').remove(); return true;");
}

TEST_F(ShellE2E, ShellCommandsFollowTheirGrants) {
  EXPECT_EQ(command("plugin:window|toggle_maximize")["ok"], true);
  // The second toggle puts the shared window back as it was.
  command("plugin:window|toggle_maximize");
  const auto close = command("plugin:window|close");
  EXPECT_EQ(close["ok"], false);
  EXPECT_EQ(close["error"], "plugin:window|close not allowed");
  EXPECT_EQ(command("plugin:dialog|open")["error"], "plugin:dialog|open not allowed");

  clear_recorded();
  const std::string url = "https://127.0.0.1:9/docs?q=1";
  EXPECT_EQ(command("plugin:opener|open_url", {{"url", url}})["ok"], true);
  const auto file = command("plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
  EXPECT_EQ(file["ok"], false);
  EXPECT_EQ(file["error"], "Not allowed to open url file:///etc/passwd");
  // A link that holds an invisible code point can pass for another link.
  for (const std::u8string invisible : {u8"\u061C", u8"\u3164", u8"\u2800", u8"\uFE0F", u8"\U000E0061"}) {
    const std::string hidden = "https://127.0.0.1:9/docs" + std::string(invisible.begin(), invisible.end());
    EXPECT_EQ(command("plugin:opener|open_url", {{"url", hidden}})["error"], "Not allowed to open url " + hidden);
  }
  int opened = 0;
  for (const auto& m : recorded()) {
    if (m["kind"] == "event" && m["event"] == "test-opened-url") {
      EXPECT_EQ(m["payload"]["url"], url);
      ++opened;
    }
  }
  // Seven links were requested: one ordinary, one file link and five with hidden code points. Only
  // the ordinary one may have reached the opener.
  EXPECT_EQ(opened, 1);
}

TEST_F(ShellE2E, LinksThatOpenElsewhereGoToTheOpener) {
  clear_recorded();
  session_->execute(R"js(
    const link = document.createElement("a");
    link.href = "https://127.0.0.1:9/new-window";
    link.target = "_blank";
    link.id = "qv-blank-link";
    link.textContent = "docs";
    document.body.appendChild(link);
    return true;
  )js");
  session_->click(session_->find("#qv-blank-link"));
  // A click has no answer to wait for, unlike command(), so the test polls the recorded messages.
  ASSERT_TRUE(wait_for(*session_, R"js(
    return window.__qvTest.messages.some((m) => m.kind === "event" && m.event === "test-opened-url");
  )js"));
  const auto messages = recorded();
  for (const auto& m : messages) {
    if (m["kind"] == "event") {
      EXPECT_EQ(m["payload"]["url"], "https://127.0.0.1:9/new-window");
    }
  }
  EXPECT_EQ(session_->execute("return location.href;"), "quorvane://app/index.html");
  session_->execute("document.getElementById('qv-blank-link').remove(); return true;");
}

TEST_F(ShellE2E, DragRegionPressAsksTheShellToMoveTheWindow) {
  clear_recorded();
  session_->execute(R"js(
    const strip = document.createElement("div");
    strip.setAttribute("data-qv-drag-region", "");
    strip.id = "qv-strip";
    strip.style.cssText = "position:fixed;left:0;top:0;width:300px;height:40px;z-index:99999;background:#888";
    const button = document.createElement("button");
    button.id = "qv-strip-button";
    button.textContent = "b";
    strip.appendChild(button);
    document.body.appendChild(strip);
    return true;
  )js");
  // The button is pressed first, so the later wait for the strip's answer also gives a wrong
  // answer from the button time to show up. The strip is 300 pixels wide and WebDriver clicks an
  // element's centre, which keeps the second press clear of the small button at its left.
  session_->click(session_->find("#qv-strip-button"));
  session_->click(session_->find("#qv-strip"));
  // The shell's own script numbers its calls far above the page's.
  ASSERT_TRUE(wait_for(*session_, R"js(
    return window.__qvTest.messages.some((m) => m.kind === "answer" && m.id >= 2 ** 52);
  )js"));
  int answers = 0;
  for (const auto& m : recorded()) {
    // 4503599627370496 is 2 to the power 52, the same bound as in the script above, and a double
    // holds it exactly.
    if (m["kind"] == "answer" && m["id"].get<double>() >= 4503599627370496.0) {
      EXPECT_EQ(m["ok"], true) << m.dump();
      ++answers;
    }
  }
  EXPECT_EQ(answers, 1);  // the press on the button did not drag
  session_->execute("document.getElementById('qv-strip').remove(); return true;");
}

// Asks for less than the minimum in both directions and checks only the lower bounds. It leaves
// the shared window at a new size, so tests that count on the starting size belong before it.
TEST_F(ShellE2E, WindowDoesNotShrinkBelowItsMinimumSize) {
  session_->set_window_size(500, 400);
  const auto size = session_->execute("return [window.innerWidth, window.innerHeight];");
  EXPECT_GE(size[0].get<int>(), 900) << size.dump();
  EXPECT_GE(size[1].get<int>(), 640) << size.dump();
}

TEST(ShellRestartE2E, LocalStorageSurvivesARestart) {
  TempDir home;
  Driver driver(home.path());
  {
    auto first = driver.start(app_binary);
    ASSERT_TRUE(wait_for(*first, "return document.readyState === 'complete';"));
    first->execute("localStorage.setItem('qv-e2e', 'kept'); return true;");
    // The first run must be over before the second starts on the same home folder, so that the
    // value can only come from what was stored on disk.
    first->close_window_and_wait();
  }
  auto second = driver.start(app_binary);
  ASSERT_TRUE(wait_for(*second, "return document.readyState === 'complete';"));
  EXPECT_EQ(second->execute("return localStorage.getItem('qv-e2e');"), "kept");
}

// GTK 3 does not read the desktop's colour scheme; the shell follows the
// settings portal and WebKit answers prefers-color-scheme from it.
TEST(ShellThemeE2E, PageFollowsTheDesktopColourSchemeLive) {
  // The portal has to exist before the application starts, so that the first check covers the
  // scheme read at startup. Here 1 means dark and 2 light; going dark, light, dark then tests a
  // live change in both directions.
  quorvane_test::FakeSettingsPortal portal(1);
  if (!portal.available()) GTEST_SKIP() << "needs a session bus (run inside tests/support/with-keyring)";
  TempDir home;
  Driver driver(home.path());
  auto session = driver.start(app_binary);
  const std::string dark = "return matchMedia('(prefers-color-scheme: dark)').matches;";
  const std::string light = "return !matchMedia('(prefers-color-scheme: dark)').matches;";
  EXPECT_TRUE(wait_for(*session, dark));
  portal.set_color_scheme(2);
  EXPECT_TRUE(wait_for(*session, light));
  portal.set_color_scheme(1);
  EXPECT_TRUE(wait_for(*session, dark));
}

}  // namespace
