// What the shell takes from the page, end to end: hostile texts posted to the
// message handler of the real window, and frames other than the page itself.
// Each hostile text is answered with an error and the application keeps
// answering; a frame gets no handler at all.

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"
#include "support/workbench.hpp"

namespace {

using nlohmann::json;
using quorvane_test::TempDir;
using quorvane_test::webdriver::Driver;
using quorvane_test::webdriver::Session;
using quorvane_test::webdriver::wait_for;

using quorvane_test::workbench::install_recorder;

const std::string app_binary = QUORVANE_TEST_APP;

// Posts the text that `expression` builds (it may use `id`, the call number
// reserved for it) and answers {answer} with the shell's answer message, or
// {refused} with the refusal the post resolved or rejected with.
std::string post_script(const std::string& expression) {
  return R"js(
    const done = arguments[arguments.length - 1];
    const test = window.__qvTest;
    const id = ++test.nextId;
    const text = ()js" +
         expression + R"js();
    test.waiters.set(id, (m) => done({ answer: m }));
    const refused = (why) => {
      test.waiters.delete(id);
      done({ refused: why });
    };
    let posted;
    try {
      posted = window.webkit.messageHandlers.quorvane.postMessage(text);
    } catch (error) {
      refused("threw: " + String(error));
      return;
    }
    Promise.resolve(posted).then(
      (refusal) => { if (refusal !== null && refusal !== undefined) refused(String(refusal)); },
      (error) => refused("rejected: " + String(error)));
  )js";
}

std::string call_text(const std::string& cmd_expression, const std::string& args_expression = "{}") {
  return "JSON.stringify({ id, cmd: " + cmd_expression + ", args: " + args_expression + " })";
}

class HostileE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempDir();
    driver_ = new Driver(home_->path());
    session_ = driver_->start(app_binary).release();
    ASSERT_TRUE(wait_for(*session_, "return document.readyState === 'complete';"));
  }

  static void TearDownTestSuite() {
    delete session_;
    delete driver_;
    delete home_;
  }

  void SetUp() override {
    ASSERT_NE(session_, nullptr);
    session_->switch_to_top();
    ASSERT_EQ(session_->execute(install_recorder), true);
  }

  static json post(const std::string& expression) { return session_->execute_async(post_script(expression)); }

  // A plain call the page's bridge would make; its answer shows the shell
  // still takes messages.
  static json storage_call() { return post(call_text("\"credential_storage\"")); }

  static inline TempDir* home_ = nullptr;
  static inline Driver* driver_ = nullptr;
  static inline Session* session_ = nullptr;
};

TEST_F(HostileE2E, HostileMessagesAreAnsweredWithAnErrorAndTheShellKeepsAnswering) {
  struct Case {
    const char* name;
    std::string text;        // the expression that builds the posted text
    const char* refusal;     // the post's refusal, or null: answered by an error message
    std::string error = {};  // the answer's error text
  };
  const std::string x100(100, 'x');
  const Case cases[] = {
      {"arguments nested 100,000 deep",
       "'{\"id\":' + id + ',\"cmd\":\"credential_storage\",\"args\":' + '['.repeat(100000) + ']'.repeat(100000) + '}'",
       "invalid message: nested deeper than 512 levels"},
      {"an object nested 100,000 deep in the text",
       "'{\"id\":' + id + ',\"cmd\":\"credential_storage\",\"args\":' + '{\"a\":'.repeat(100000) + '1' + '}'.repeat(100000) + '}'",
       "invalid message: nested deeper than 512 levels"},
      {"a 20 MB command name", call_text("\"x\".repeat(20 * 1024 * 1024)"), nullptr, "Command " + x100 + "… not found"},
      {"a 20 MB shell command name", call_text("\"plugin:\" + \"x\".repeat(20 * 1024 * 1024)"), nullptr,
       "plugin:" + std::string(93, 'x') + "… not allowed"},
      {"a 1 MB address to open", call_text("\"plugin:opener|open_url\"", "{ url: \"ftp://\" + \"x\".repeat(1 << 20) }"),
       nullptr, "Not allowed to open url ftp://" + std::string(94, 'x') + "…"},
      {"a lone surrogate", call_text("\"credential_storage\\ud83d\""), nullptr,
       "Command credential_storage\xef\xbf\xbd not found"},
      {"a NUL after a whole message", call_text("\"credential_storage\"") + " + \"\\u0000junk\"",
       "invalid message: contains a NUL character"},
      {"a NUL inside the command name", "'{\"id\":' + id + ',\"cmd\":\"credential_storage\\u0000x\"}'",
       "invalid message: contains a NUL character"},
      // Past the limit, the shell does not read it (the page helper's
      // sealed file is not even mapped); at the limit, it does.
      {"a text of 64 MiB and one byte", "'x'.repeat(64 * 1024 * 1024 + 1)", "invalid message: larger than 64 MiB"},
      {"a text of 64 MiB", "'x'.repeat(64 * 1024 * 1024)", "invalid message: not a JSON object"},
      {"not a text", "42", "invalid message: not a text"},
      {"not JSON", "\"credential_storage\"", "invalid message: not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = post(c.text);
    if (c.refusal) {
      EXPECT_EQ(outcome.value("refused", std::string("<answered>")), c.refusal) << outcome.dump().substr(0, 400);
    } else {
      ASSERT_TRUE(outcome.contains("answer")) << outcome.dump().substr(0, 400);
      EXPECT_EQ(outcome["answer"]["ok"], false);
      const auto error = outcome["answer"].value("error", std::string());
      // Compared without printing: a failure here may be megabytes long.
      EXPECT_TRUE(error == c.error) << error.size() << " bytes: " << error.substr(0, 300);
    }
    const auto after = storage_call();
    ASSERT_TRUE(after.contains("answer")) << after.dump();
    EXPECT_EQ(after["answer"]["ok"], true) << after.dump();
  }
}

// With the page helper there, the page's texts go by its post alone: a
// text dispatched straight at the relay's events, as a script of the page
// could, is not taken by a second road beside it, and forged outcomes settle
// nothing.
TEST_F(HostileE2E, EventsAtTheRelayAreNotTakenBesideTheHelpersPost) {
  const std::uint64_t forged_id = 4243000;
  const auto outcome = session_->execute_async(R"js(
    const [id, done] = arguments;
    const text = JSON.stringify({ id, cmd: "credential_storage", args: {} });
    for (const type of ["quorvane-shell:post", "quorvane-shell:taken", "quorvane-shell:outcome"]) {
      window.dispatchEvent(new CustomEvent(type, { detail: type.endsWith("post") ? text : "1" }));
    }
    window.dispatchEvent(new CustomEvent("quorvane-shell:outcome", { detail: JSON.stringify({ ticket: "1", refusal: "forged" }) }));
    Promise.resolve(window.webkit.messageHandlers.quorvane.postMessage(text.replace(String(id), String(id + 1)))).then(
        (refusal) => done({ refusal: refusal === undefined ? "undefined" : refusal }), (error) => done({ error: String(error) }));
  )js",
                                               json::array({forged_id}));
  EXPECT_EQ(outcome, json({{"refusal", nullptr}}));
  // Answers come in the order their calls were taken: had the dispatched
  // text been taken, its answer would have come before the posted one's.
  ASSERT_TRUE(wait_for(*session_,
                       "return window.__qvTest.messages.some((m) => m.id === " + std::to_string(forged_id + 1) + ");"));
  const auto answered = session_->execute(
      "const [id] = arguments; return window.__qvTest.messages.filter((m) => m.kind === 'answer').map((m) => m.id)"
      ".filter((m) => m === id || m === id + 1);",
      json::array({forged_id}));
  EXPECT_EQ(answered, json::array({forged_id + 1}));
  const auto after = storage_call();
  ASSERT_TRUE(after.contains("answer")) << after.dump();
  EXPECT_EQ(after["answer"]["ok"], true);
}

// Each frame is put into the page, then its own `window.webkit` is probed
// from inside it (the driver runs the script there).
TEST_F(HostileE2E, FramesOtherThanThePageGetNoMessageHandler) {
  const char* kinds[] = {"sandboxed", "srcdoc", "blob"};
  for (const std::string kind : kinds) {
    SCOPED_TRACE(kind);
    session_->switch_to_top();
    ASSERT_EQ(session_->execute(R"js(
      const [kind] = arguments;
      const frame = document.createElement("iframe");
      frame.dataset.probe = kind;
      if (kind === "sandboxed") frame.setAttribute("sandbox", "allow-scripts");
      if (kind === "srcdoc") frame.srcdoc = "<p>frame</p>";
      if (kind === "blob") frame.src = URL.createObjectURL(new Blob(["<p>frame</p>"], { type: "text/html" }));
      document.body.appendChild(frame);
      return true;
    )js",
                                json::array({kind})),
              true);
    const auto frame = session_->find("iframe[data-probe='" + kind + "']");
    ASSERT_FALSE(frame.empty());

    const std::uint64_t probe_id = 4242000 + kind.size();
    session_->switch_to_frame(frame);
    const auto probe = session_->execute_async(R"js(
      const [id, done] = arguments;
      let parentHandler;
      try {
        parentHandler = Boolean(window.parent.webkit);
      } catch (_) {
        parentHandler = "blocked";
      }
      const handlers = window.webkit && window.webkit.messageHandlers;
      const handler = handlers && handlers.quorvane;
      // Nor the page helper's post for large texts.
      const helper = typeof window.__QUORVANE_HELPER__;
      if (!handler) {
        done({ handler: false, parentHandler, helper });
        return;
      }
      Promise.resolve(handler.postMessage(JSON.stringify({ id, cmd: "credential_storage", args: {} }))).then(
        (refusal) => done({ handler: true, refusal: refusal === undefined ? null : refusal, parentHandler }),
        (error) => done({ handler: true, error: String(error), parentHandler }));
    )js",
                                               json::array({probe_id}));
    session_->switch_to_top();
    EXPECT_EQ(probe["handler"], false) << probe.dump();
    EXPECT_EQ(probe["helper"], "undefined") << probe.dump();
    // A frame of another origin cannot reach the page's relay either.
    if (kind == "sandboxed") {
      EXPECT_EQ(probe["parentHandler"], "blocked");
    }

    // The page still works, and nothing answered the frame's call: answers
    // are delivered in order, so it would have come first.
    const auto after = storage_call();
    ASSERT_TRUE(after.contains("answer")) << after.dump();
    EXPECT_EQ(after["answer"]["ok"], true);
    const auto answered = session_->execute(
        "const [id] = arguments; return window.__qvTest.messages.some((m) => m.kind === 'answer' && m.id === id);",
        json::array({probe_id}));
    EXPECT_EQ(answered, false);
    session_->execute("document.querySelectorAll('iframe[data-probe]').forEach((f) => f.remove()); return true;");
  }
}

}  // namespace
