// Large answers in the real window: a listing of several megabytes and a
// small answer posted back to back reach the page in order and whole, and a
// large answer whose page reloads before it is given never reaches the new
// page. Both go through the page helper in the web process. Requests are sent through the page's message handler, as its bridge
// sends them, under the page's own generation.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/workbench.hpp"

namespace {

using nlohmann::json;
using quorvane_test::webdriver::wait_for;
using namespace quorvane_test::workbench;

// Posts one command under the page's generation; with a callback, waits for
// its answer and answers a digest of it.
const std::string post_command = R"js(
  const [id, cmd, args, done] = arguments;
  const test = window.__qvTest;
  if (done) {
    test.waiters.set(id, (m) => {
      const digest = { kind: m.kind, id: m.id, ok: m.ok, error: m.error, generation: m.generation, parts: !!m.parts };
      if (typeof m.value === "string" || Array.isArray(m.value)) digest.length = m.value.length;
      else digest.value = m.value;
      done(digest);
    });
  }
  window.webkit.messageHandlers.quorvane.postMessage(
      JSON.stringify({ id, cmd, args, generation: test.generation }));
  if (!done) return true;
)js";

// A conversation of about `bytes` of text with letters past ASCII in it.
json conversation(const std::string& id, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "Caf\u00e9 \u20ac \U0001F600 \"quoted\" and a line\n";
  return {{"id", id}, {"title", id}, {"text", text}};
}

class AppE2E : public ::testing::Test {
 protected:
  // A listing of several parts reaches the page whole and in order, each
  // part ahead of the answer that counts them, and every part's file is
  // closed once it is sent.
  void expect_parts_in_order_and_no_file_left() {
    std::vector<json> saved;
    json ids = json::array();
    ASSERT_NO_FATAL_FAILURE(save_large(saved, ids));
    const auto before = call(1'000'000'200, "test_open_files", json::object())["value"];
    for (int id = 1'000'000'201; id < 1'000'000'204; ++id) {
      const auto listed = session->execute_async(R"js(
        const [id, expected, done] = arguments;
        const test = window.__qvTest;
        test.waiters.set(id, (m) => {
          const kinds = test.messages.filter((n) => n.id === id).map((n) => n.kind);
          done({ ok: m.ok, kinds, parts: m.parts, ids: m.value.map((s) => s.id),
                 same: m.value.every((s) => s.text === expected) });
        });
        window.webkit.messageHandlers.quorvane.postMessage(
            JSON.stringify({ id, cmd: "sessions_list", args: {}, generation: test.generation }));
      )js",
                                                 json::array({id, saved[0]["text"]}));
      ASSERT_EQ(listed["ok"], true) << listed.dump().substr(0, 400);
      EXPECT_EQ(listed["kinds"], json::array({"part", "part", "part", "part", "answer"}));
      EXPECT_EQ(listed["ids"], ids);
      EXPECT_EQ(listed["same"], true);
    }
    // Files still on their way to the web process are closed soon after
    // (a minute of asking only guards against a hang).
    for (int i = 0; i < 600 && call(1'000'010'000 + i, "test_open_files", json::object())["value"] != before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(call(1'000'000'299, "test_open_files", json::object())["value"], before);
  }

  Workbench app{QUORVANE_TEST_APP};
  quorvane_test::webdriver::Session* session = nullptr;
  std::string generation;

  void SetUp() override {
    session = &app.open();
    ASSERT_EQ(session->execute(install_recorder), true);
    ASSERT_EQ(session->execute(record_briefly), true);
    // One call of the page's own tells the recorder its generation.
    session->click(session->find(".sidebar button[aria-label='Usage']"));
    ASSERT_TRUE(wait_for(*session, "return typeof window.__qvTest.generation === 'string';"));
    generation = session->execute("return window.__qvTest.generation;").get<std::string>();
  }

  json call(int id, const std::string& cmd, json args) {
    return session->execute_async(post_command, json::array({id, cmd, std::move(args)}));
  }
  void post(int id, const std::string& cmd, json args) {
    ASSERT_EQ(session->execute(post_command, json::array({id, cmd, std::move(args)})), true);
  }
  // Twelve conversations of 700 KB, saved oldest first; `ids` newest first,
  // as the listing answers them.
  void save_large(std::vector<json>& saved, json& ids) {
    for (int i = 0; i < 12; ++i) {
      saved.push_back(conversation("big-" + std::to_string(i), 700'000));
      ids.insert(ids.begin(), "big-" + std::to_string(i));
      ASSERT_EQ(call(1'000'000'100 + i, "session_save", {{"session", saved.back()}})["ok"], true);
    }
  }
};

TEST_F(AppE2E, ALargeListingAndASmallAnswerPostedBackToBackArriveInOrderAndWhole) {
  // Twelve of 700 KB: parts of two, three and four rows, then the last
  // three, each row read apart in the web process and put back together
  // there.
  std::vector<json> saved;
  json ids = json::array();
  ASSERT_NO_FATAL_FAILURE(save_large(saved, ids));
  post(1'000'000'010, "sessions_list", json::object());
  const auto small = call(1'000'000'011, "workspace_current", json::object());
  ASSERT_EQ(small["ok"], true) << small.dump();

  // The listing was answered before the small call, and it is whole.
  ASSERT_TRUE(wait_for(*session, "return window.__qvTest.messages.some((m) => m.id === 1000000010);"));
  const auto order = session->execute(R"js(
    return window.__qvTest.messages.filter((m) => m.kind === "answer" && m.id >= 1000000010 && m.id < 1000000100)
        .map((m) => m.id);
  )js");
  EXPECT_EQ(order, json::array({1'000'000'010, 1'000'000'011}));
  // The texts came back exactly as saved, every letter past ASCII included.
  const auto texts = session->execute_async(R"js(
    const [expected, done] = arguments;
    const test = window.__qvTest;
    test.waiters.set(1000000013, (m) => done({ ok: m.ok, parts: !!m.parts, ids: m.value.map((s) => s.id),
        same: m.value.map((s) => s.text === expected) }));
    window.webkit.messageHandlers.quorvane.postMessage(
        JSON.stringify({ id: 1000000013, cmd: "sessions_list", args: {}, generation: test.generation }));
  )js",
                                            json::array({saved[0]["text"]}));
  ASSERT_EQ(texts["ok"], true) << texts.dump();
  EXPECT_EQ(texts["parts"], true) << "a listing this long goes in parts";
  EXPECT_EQ(texts["ids"], ids);
  EXPECT_EQ(texts["same"], json(std::vector<bool>(12, true)));
  // All of it came through the page helper (which said once it was there).
  EXPECT_EQ(call(1'000'000'014, "test_page_helper", json::object())["value"], 1);
}

// A command that runs as the shell takes its message answers with the
// shell's word that it took it: the page has the answer before its post
// settles; a refused post still settles with its refusal.
TEST_F(AppE2E, ACommandRunAtOnceAnswersWithTheTakingOfItsMessage) {
  const std::string post_and_see = R"js(
    const [id, cmd, done] = arguments;
    const test = window.__qvTest;
    let answer = null;
    test.waiters.set(id, (m) => { answer = { ok: m.ok, kind: m.kind }; });
    const posted = window.webkit.messageHandlers.quorvane.postMessage(
        JSON.stringify({ id, cmd, args: {}, generation: test.generation }));
    Promise.resolve(posted).then((refusal) => done({ refusal: refusal ?? null, answer }));
  )js";
  const auto taken = session->execute_async(post_and_see, json::array({1'000'000'400, "workspace_current"}));
  EXPECT_EQ(taken["refusal"], nullptr);
  EXPECT_EQ(taken["answer"], (json{{"ok", true}, {"kind", "answer"}})) << taken.dump();

  // A message the shell refuses settles with the refusal, and nothing
  // answers it.
  const auto refused = session->execute_async(post_and_see, json::array({1'000'000'401, 42}));
  ASSERT_TRUE(refused["refusal"].is_string()) << refused.dump();
  EXPECT_EQ(refused["answer"], nullptr);
  EXPECT_EQ(call(1'000'000'402, "test_page_helper", json::object())["value"], 1);
}

TEST_F(AppE2E, ALongListingComesWholeInItsPartsAndLeavesNoFileOpen) {
  ASSERT_NO_FATAL_FAILURE(expect_parts_in_order_and_no_file_left());
  EXPECT_EQ(call(1'000'000'300, "test_page_helper", json::object())["value"], 1);
}

TEST_F(AppE2E, LargeListingsBackToBackPastWhatTheHelperHoldsAllArriveWhole) {
  // Eight listings of twelve 700 KB conversations asked at once: their files
  // (about 67 MB) pass what the page helper holds before it lets go of them,
  // so unless they pause it lets go of some while more are still coming in.
  std::vector<json> saved;
  json ids = json::array();
  ASSERT_NO_FATAL_FAILURE(save_large(saved, ids));
  const auto listings = session->execute_async(R"js(
    const [expected, done] = arguments;
    const test = window.__qvTest;
    const seen = [];
    for (let id = 1000000020; id < 1000000028; id++) {
      test.waiters.set(id, (m) => {
        seen.push({ ok: m.ok, ids: m.ok ? m.value.map((s) => s.id) : [],
                    same: m.ok && m.value.every((s) => s.text === expected) });
        if (seen.length === 8) done(seen);
      });
      window.webkit.messageHandlers.quorvane.postMessage(
          JSON.stringify({ id, cmd: "sessions_list", args: {}, generation: test.generation }));
    }
  )js",
                                               json::array({saved[0]["text"]}));
  ASSERT_EQ(listings.size(), 8u) << listings.dump().substr(0, 400);
  for (const auto& listing : listings) {
    EXPECT_EQ(listing["ok"], true);
    EXPECT_EQ(listing["ids"], ids);
    EXPECT_EQ(listing["same"], true);
  }
  EXPECT_EQ(call(1'000'000'030, "test_page_helper", json::object())["value"], 1);
}

TEST_F(AppE2E, TheBootsListingInPartsReachesThePageWhole) {
  // Three conversations of megabytes each: the listing the page loads at
  // start comes in parts, which its bridge puts back together.
  for (int i = 0; i < 3; ++i) {
    auto record = conversation("big-" + std::to_string(i), 3'000'000);
    const std::string text = record["text"];
    record = {{"id", record["id"]},      {"title", "Long talk " + std::to_string(i)},
              {"kind", "chat"},          {"updated", 1000 + i},
              {"status", "idle"},        {"agents", json::array()},
              {"events", json::array()}, {"messages", json::array({{{"role", "user"}, {"content", text}}})}};
    ASSERT_EQ(call(1'000'000'001 + i, "session_save", {{"session", record}})["ok"], true);
  }
  session->execute("location.reload(); return true;");
  ASSERT_TRUE(wait_for(*session, "return document.readyState === 'complete' && !window.__qvTest;"));
  ASSERT_TRUE(enter_workbench(*session));
  ASSERT_TRUE(
      wait_for(*session, "return document.querySelectorAll('.sidebar button[title^=\"Long talk\"]').length === 3;"));
  EXPECT_EQ(session->execute(R"js(
    return [...document.querySelectorAll('.sidebar button[title^="Long talk"]')].map((b) => b.title);
  )js"),
            json::array({"Long talk 2", "Long talk 1", "Long talk 0"}));
}

TEST_F(AppE2E, ALargeSaveAndTheCallsAroundItAreTakenInTheirOrder) {
  // The save goes through the page helper's post, the small calls through
  // the message handler; the shell takes all three in the order posted.
  const auto big = conversation("big", 3'000'000);
  const auto seen = session->execute_async(R"js(
    const [session, done] = arguments;
    const test = window.__qvTest;
    const answers = {};
    const post = (id, cmd, args) => {
      test.waiters.set(id, (m) => { answers[id] = m; if (Object.keys(answers).length === 3) finish(); });
      return window.webkit.messageHandlers.quorvane.postMessage(
          JSON.stringify({ id, cmd, args, generation: test.generation }));
    };
    const finish = () => done({
      before: answers[1000000021].value.map((s) => s.id),
      saved: answers[1000000022].ok,
      after: answers[1000000023].value.map((s) => s.id),
      same: answers[1000000023].value.length === 1 && answers[1000000023].value[0].text === session.text,
    });
    const taken = [post(1000000021, "sessions_list", {}), post(1000000022, "session_save", { session }),
                   post(1000000023, "sessions_list", {})];
    Promise.all(taken).then((refusals) => { if (refusals.some((r) => r !== null)) done({ refusals }); });
  )js",
                                           json::array({big}));
  EXPECT_EQ(seen, json({{"before", json::array()}, {"saved", true}, {"after", json::array({"big"})}, {"same", true}}))
      << seen.dump().substr(0, 400);
  // The page's own scripts never see the helper's post.
  EXPECT_EQ(session->execute("return typeof window.__QUORVANE_HELPER__;"), "undefined");
}

TEST_F(AppE2E, APostMadeWhenALargeOneIsTakenWaitsForThoseQueuedBeforeIt) {
  // A small call queued behind a large save, then another posted the moment
  // the save is taken: the shell takes them in the order posted.
  const auto order = session->execute_async(R"js(
    const [session, done] = arguments;
    const test = window.__qvTest;
    const answered = [];
    const post = (id, cmd, args) => {
      test.waiters.set(id, () => { answered.push(id); if (answered.length === 3) done(answered); });
      return window.webkit.messageHandlers.quorvane.postMessage(
          JSON.stringify({ id, cmd, args, generation: test.generation }));
    };
    const saved = post(1000000031, "session_save", { session });
    post(1000000032, "sessions_list", {});
    saved.then(() => post(1000000033, "workspace_current", {}));
  )js",
                                            json::array({conversation("big", 3'000'000)}));
  EXPECT_EQ(order, json::array({1'000'000'031, 1'000'000'032, 1'000'000'033}));
}

TEST_F(AppE2E, ManyAnswersInOneLargeBatchArriveInOrderAndWhole) {
  // Held answers released at once leave in one batch of 700 messages, past
  // 4 MiB: more pieces than one vectored write takes.
  ASSERT_EQ(session->execute(R"js(
    const test = window.__qvTest;
    for (let i = 0; i < 700; i++) {
      window.webkit.messageHandlers.quorvane.postMessage(JSON.stringify(
          { id: 1000000100 + i, cmd: "test_large", args: { bytes: 7000 + i }, generation: test.generation }));
    }
    return true;
  )js"),
            true);
  ASSERT_EQ(call(1'000'000'001, "test_release", json::object())["value"], 700);
  ASSERT_TRUE(wait_for(*session, "return window.__qvTest.messages.some((m) => m.id === 1000000799);"));
  const auto seen = session->execute(R"js(
    return window.__qvTest.messages.filter((m) => m.kind === "answer" && m.id >= 1000000100)
        .map((m) => [m.id, m.ok, m.length]);
  )js");
  ASSERT_EQ(seen.size(), 700u);
  for (std::size_t i = 0; i < 700; ++i) {
    // The page's recorder keeps the length of the answer's JSON text: the
    // text's letters, its quotes and the escapes of its accented letters.
    const std::size_t bytes = 7000 + i;
    const std::size_t accented = (bytes - 2) / 64 + 1;
    EXPECT_EQ(seen[i], json::array({1'000'000'100 + i, true, bytes - accented + 2})) << i;
  }
  EXPECT_EQ(call(1'000'000'002, "test_page_helper", json::object())["value"], 1);
}

// The window without its helper: script calls and the message handler.
class AppWithoutHelperE2E : public AppE2E {
 protected:
  AppWithoutHelperE2E() { app.pass("--no-page-helper"); }
};

TEST_F(AppWithoutHelperE2E, LargeTextsStillGoBothWaysInOrder) {
  const auto big = conversation("big", 3'000'000);
  ASSERT_EQ(call(1'000'000'001, "session_save", {{"session", big}})["ok"], true);
  post(1'000'000'002, "sessions_list", json::object());
  ASSERT_EQ(call(1'000'000'003, "workspace_current", json::object())["ok"], true);
  ASSERT_TRUE(wait_for(*session, "return window.__qvTest.messages.some((m) => m.id === 1000000002);"));
  const auto order = session->execute(R"js(
    return window.__qvTest.messages.filter((m) => m.kind === "answer" && m.id >= 1000000002).map((m) => m.id);
  )js");
  EXPECT_EQ(order, json::array({1'000'000'002, 1'000'000'003}));
  EXPECT_EQ(call(1'000'000'004, "test_page_helper", json::object())["value"], 0);
}

// Without the helper the parts' files are read back into the script call.
TEST_F(AppWithoutHelperE2E, ALongListingComesWholeInItsPartsAndLeavesNoFileOpen) {
  ASSERT_NO_FATAL_FAILURE(expect_parts_in_order_and_no_file_left());
  EXPECT_EQ(call(1'000'000'300, "test_page_helper", json::object())["value"], 0);
}

TEST_F(AppWithoutHelperE2E, AMessagePastTheLimitIsRefusedUnread) {
  const auto refusal = session->execute_async(R"js(
    const done = arguments[0];
    Promise.resolve(window.webkit.messageHandlers.quorvane.postMessage("x".repeat(64 * 1024 * 1024 + 1)))
        .then((why) => done(String(why)), (error) => done("rejected: " + String(error)));
  )js");
  EXPECT_EQ(refusal, "invalid message: larger than 64 MiB");
  EXPECT_EQ(call(1'000'000'001, "workspace_current", json::object())["ok"], true);
}

TEST_F(AppE2E, ALargeAnswerOfAReloadedPageNeverReachesTheNewOne) {
  // Held in the shell until released: the reload comes while it is pending.
  post(1'000'000'001, "test_large", {{"bytes", 6'000'000}});
  session->execute("location.reload(); return true;");
  ASSERT_TRUE(wait_for(*session, "return document.readyState === 'complete' && !window.__qvTest;"));
  ASSERT_EQ(session->execute(install_recorder), true);
  ASSERT_EQ(session->execute(record_briefly), true);
  ASSERT_TRUE(enter_workbench(*session));
  session->click(session->find(".sidebar button[aria-label='Usage']"));
  ASSERT_TRUE(wait_for(*session, "return typeof window.__qvTest.generation === 'string';"));
  const auto fresh = session->execute("return window.__qvTest.generation;").get<std::string>();
  ASSERT_NE(fresh, generation);

  // Released by the new page: the old answer is made now, and dropped.
  const auto released = call(1'000'000'002, "test_release", json::object());
  ASSERT_EQ(released["value"], 1) << released.dump();
  ASSERT_TRUE(wait_for(*session, R"js(
    return window.__qvTest.messages.some((m) => m.kind === "event" && m.event === "test-dropped");
  )js"));
  // A large answer of the new page still arrives.
  post(1'000'000'003, "test_large", {{"bytes", 6'000'000}});
  const auto mine = call(1'000'000'004, "test_release", json::object());
  ASSERT_EQ(mine["value"], 1);
  ASSERT_TRUE(wait_for(*session, "return window.__qvTest.messages.some((m) => m.id === 1000000003);"));

  const auto messages = session->execute("return window.__qvTest.messages;");
  bool dropped = false;
  for (const auto& m : messages) {
    if (m["kind"] == "event" && m["event"] == "test-dropped") {
      dropped = true;
      EXPECT_GT(m["length"].get<std::size_t>(), 5'906'252u) << "the dropped answer is the large one";
      continue;
    }
    EXPECT_NE(m.value("generation", ""), generation) << "the old page's message reached the new one: " << m.dump();
    if (m["kind"] == "answer" && m["id"] == 1'000'000'003) {
      EXPECT_EQ(m["ok"], true);
      EXPECT_EQ(m["length"].get<std::size_t>(), 6'000'000u - 6'000'000u / 64 + 2);
    }
  }
  EXPECT_TRUE(dropped);
  // The reload kept the web process and its page helper.
  EXPECT_EQ(call(1'000'000'005, "test_page_helper", json::object())["value"], 1);
}

}  // namespace
