// A whole agent task in the real window, against a loopback TLS peer that
// answers under OpenRouter's own host name with scripted streams: a chat
// answer arriving piece by piece; a coding task that reads a file, edits it
// with its revision hash once the user allows it, has a second write denied
// and completes; and Shift+Esc while an approval waits, which stops the task
// and leaves nothing prepared on the native side. The project is a temporary
// folder restored as the last workspace through the data folder.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scripted_model.hpp"
#include "support/temp_dir.hpp"
#include "support/workbench.hpp"

namespace {

using nlohmann::json;
using quorvane_test::call_reply;
using quorvane_test::ScriptedModel;
using quorvane_test::TempDir;
using quorvane_test::text_reply;
using quorvane_test::tool_results;
using quorvane_test::webdriver::Session;
using quorvane_test::webdriver::wait_for;
using namespace quorvane_test::workbench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string model_id = quorvane_test::scripted_model_id;

// WebDriver's key codes.
const std::string enter_key = "\xEE\x80\x87";   // U+E007
const std::string shift_key = "\xEE\x80\x88";   // U+E008
const std::string escape_key = "\xEE\x80\x8C";  // U+E00C

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One column of every row of a query against the application's database,
// opened read-only beside the running program.
std::vector<std::string> query_column(const fs::path& data_dir, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  const auto file = (data_dir / "quorvane.sqlite3").string();
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open " << file;
    return out;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(statement, 0);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
  } else {
    ADD_FAILURE() << sqlite3_errmsg(db);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return out;
}

// Records the shell's answers to the page's own calls (the prepared
// operations among them) and the page's generation, before the page's bridge
// sees them.
const std::string install_recorder = R"js(
  if (!window.__qvTest) {
    const test = { answers: [], waiters: new Map(), generation: null };
    const page = window.__QUORVANE_IPC__;
    window.__QUORVANE_IPC__ = {
      deliver(m) {
        if (m && m.kind === "answer") {
          if (m.id < 1e9) {
            test.answers.push(m);
            if (typeof m.generation === "string") test.generation = m.generation;
          } else if (test.waiters.has(m.id)) {
            test.waiters.get(m.id)(m);
            test.waiters.delete(m.id);
            return;
          }
        }
        if (page) page.deliver(m);
      },
    };
    window.__qvTest = test;
  }
  return true;
)js";

// Posts one command under the page's generation and waits for its answer.
const std::string post_command = R"js(
  const [id, cmd, args, done] = arguments;
  const test = window.__qvTest;
  test.waiters.set(id, done);
  window.webkit.messageHandlers.quorvane.postMessage(JSON.stringify({ id, cmd, args, generation: test.generation }));
)js";

// The state the page shows once nothing runs: the composer offers Send again.
const std::string idle = R"js(
  return !!document.querySelector(".composer button[aria-label='Send task']") &&
      !document.querySelector(".composer button[aria-label='Stop generation']");
)js";

const std::string dialog_open = R"js(
  const dialog = document.querySelector("[role=dialog]");
  return !!dialog && dialog.innerText.includes("A decision for you");
)js";

std::string assistant_says(const std::string& text) {
  return "return [...document.querySelectorAll('.message.assistant:not(.streaming) .message-text')].some("
         "(m) => m.innerText.trim() === " +
         json(text).dump() + ");";
}

std::string dialog_text(Session& session) {
  const auto text =
      session.execute("const d = document.querySelector('[role=dialog]'); return d ? d.innerText : null;");
  return text.is_string() ? text.get<std::string>() : "";
}

// The window with the workspace (when given) restored from the data folder,
// workspace sharing on, and the provider's key connected for this session on
// the Settings page.
class TaskWindow {
 public:
  TaskWindow(ScriptedModel& model, const fs::path* workspace) : app_(QUORVANE_TEST_APP) {
    remember_settings(app_, {{"shareWorkspace", true}, {"onboarding", true}});
    if (workspace) remember_workspace(app_, *workspace);
    app_.serve(model.provider());
  }

  fs::path data_dir() const { return app_.data_dir(); }

  Session& open() {
    auto& session = app_.open();
    session.set_window_size(1440, 940);
    EXPECT_TRUE(quorvane_test::connect_scripted_key(session));
    EXPECT_EQ(session.execute(install_recorder), true);
    return session;
  }

 private:
  Workbench app_;
};

// True once the approval dialog's button `label` can be pressed.
std::string armed(const std::string& label) {
  return R"js(
    return [...document.querySelectorAll("[role=dialog] button")].some(
        (b) => b.textContent.trim() === )js" +
         json(label).dump() + R"js( && !b.disabled);
  )js";
}

// Waits until the approval dialog's button `label` can be pressed, then presses it.
bool press_in_dialog(Session& session, const std::string& label) {
  if (!wait_for(session, armed(label))) return false;
  return click_text(session, "[role=dialog] button", label);
}

// A screenshot once what the page holds now has been painted: the view's
// image can lag a frame or two behind the document.
void snapshot(Session& session, const std::string& name) {
  session.execute_async(R"js(
    const done = arguments[arguments.length - 1];
    requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
  )js");
  save_screenshot(session, name);
}

// Types the task into the code composer of the workspace page and sends it
// with Enter.
void send_task(Session& session, const std::string& text, const std::string& screenshot = "") {
  session.click(session.find(".sidebar button[aria-label='Workspace']"));
  ASSERT_TRUE(
      wait_for(session, "return !!document.querySelector(\".composer textarea[aria-label='Describe your task']\");"));
  const auto box = session.find(".composer textarea[aria-label='Describe your task']");
  session.send_keys(box, text);
  if (!screenshot.empty()) snapshot(session, screenshot);
  session.send_keys(box, enter_key);
}

TEST(TaskE2E, AChatAnswerStreamsIntoTheConversation) {
  const std::vector<std::string> pieces = {"Hello", " from", " the", " loopback", " model."};
  // The last piece waits until the test has seen the first ones shown: the
  // answer is still on its way then, however slow the window.
  const auto rest = std::make_shared<quorvane_test::FakeGate>();
  ScriptedModel model({[&](const json&, std::size_t) {
    std::vector<quorvane_test::FakeChunk> chunks;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      chunks.push_back({.bytes = quorvane_test::text_event(pieces[i]),
                        .delay = i == 0 ? 0ms : 100ms,
                        .gate = i + 1 == pieces.size() ? rest : nullptr});
    }
    return quorvane_test::stream_reply(std::move(chunks));
  }});
  TaskWindow window(model, nullptr);
  auto& session = window.open();

  session.click(session.find(".sidebar button[aria-label='Chat']"));
  ASSERT_TRUE(
      wait_for(session, "return !!document.querySelector(\".composer textarea[aria-label='Message Quorvane']\");"));
  const auto box = session.find(".composer textarea[aria-label='Message Quorvane']");
  session.send_keys(box, "Say hello.");
  session.send_keys(box, enter_key);

  // Part of the answer shows while the rest is still on its way.
  ASSERT_TRUE(wait_for(session, R"js(
    const streaming = document.querySelector(".message.assistant.streaming .message-text");
    const text = streaming ? streaming.innerText.trim() : "";
    return text.startsWith("Hello") && text !== "Hello from the loopback model.";
  )js"));
  EXPECT_EQ(session.execute("return !!document.querySelector(\".composer button[aria-label='Stop generation']\");"),
            true);
  rest->open();
  ASSERT_TRUE(wait_for(session, assistant_says("Hello from the loopback model.")));
  EXPECT_TRUE(wait_for(session, idle));
  EXPECT_EQ(session.execute("return document.querySelectorAll('.message.assistant.streaming').length;"), 0);
  EXPECT_EQ(session.execute("return document.querySelector('.message.user .message-text').innerText.trim();"),
            "Say hello.");

  const auto bodies = model.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["model"], model_id);
  EXPECT_EQ(bodies[0]["messages"], json::array({{{"role", "user"}, {"content", "Say hello."}}}));
  EXPECT_FALSE(bodies[0].contains("tools"));
  snapshot(session, "task-chat-answer.png");
}

TEST(TaskE2E, ACodeTaskEditsAfterApprovalAndADeniedWriteReachesTheModel) {
  TempDir project;
  const auto notes = project.path() / "notes.txt";
  std::ofstream(notes, std::ios::binary) << "The old title\n";
  std::string read_hash;
  ScriptedModel model({
      [](const json&, std::size_t) {
        return call_reply("call-read", "read_file", {{"path", "notes.txt"}});
      },
      [&](const json& body, std::size_t) {
        const auto results = tool_results(body);
        read_hash = results.empty() ? "" : results.back().value("hash", "");
        return call_reply("call-edit", "edit_file",
                          {{"path", "notes.txt"}, {"oldText", "old"}, {"newText", "new"}, {"expectedHash", read_hash}});
      },
      [](const json&, std::size_t) {
        return call_reply("call-write", "write_file", {{"path", "draft.txt"}, {"content", "a draft"}});
      },
      [](const json&, std::size_t) {
        return text_reply({"The title", " is new now."});
      },
  });
  TaskWindow window(model, &project.path());
  auto& session = window.open();

  send_task(session, "Make the title new.", "task-composer.png");
  ASSERT_TRUE(wait_for(session, dialog_open));
  const auto edit = dialog_text(session);
  EXPECT_NE(edit.find("edit_file"), std::string::npos) << edit;
  EXPECT_NE(edit.find("Agent request"), std::string::npos) << edit;
  EXPECT_NE(edit.find("This operation changes the selected workspace. Approval applies once to these exact arguments."),
            std::string::npos)
      << edit;
  EXPECT_FALSE(read_hash.empty());
  EXPECT_NE(edit.find(read_hash), std::string::npos) << "the edit carries the hash that was read: " << edit;
  ASSERT_TRUE(wait_for(session, armed("Allow once")));
  snapshot(session, "task-approval-dialog.png");
  // Nothing has changed before the user decides.
  EXPECT_EQ(read_text(notes), "The old title\n");
  ASSERT_TRUE(press_in_dialog(session, "Allow once"));

  // The write that follows is denied.
  ASSERT_TRUE(wait_for(
      session, "const d = document.querySelector('[role=dialog]'); return !!d && d.innerText.includes('write_file');"))
      << dialog_text(session);
  ASSERT_TRUE(press_in_dialog(session, "Deny"));

  ASSERT_TRUE(wait_for(session, assistant_says("The title is new now.")));
  EXPECT_TRUE(wait_for(session, idle));
  EXPECT_EQ(session.execute("return !!document.querySelector('[role=dialog]');"), false);

  EXPECT_EQ(read_text(notes), "The new title\n");
  EXPECT_FALSE(fs::exists(project.path() / "draft.txt"));
  const auto root = fs::canonical(project.path()).string();
  EXPECT_EQ(query_column(window.data_dir(),
                         "SELECT label FROM checkpoints WHERE workspace=" + sql_text(root) + " ORDER BY time"),
            std::vector<std::string>{"Before file edit"});

  const auto bodies = model.bodies();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_TRUE(bodies[0].contains("tools"));
  // The edit's answer is the new revision, not a failure.
  const auto edited = tool_results(bodies[2]);
  ASSERT_EQ(edited.size(), 2u);
  EXPECT_FALSE(edited[1].contains("error")) << edited[1].dump();
  EXPECT_EQ(edited[1].value("path", ""), "notes.txt");
  EXPECT_NE(edited[1].value("hash", ""), read_hash);
  // The denial reaches the model as the tool's error.
  const auto denied = tool_results(bodies[3]);
  ASSERT_EQ(denied.size(), 3u);
  EXPECT_EQ(denied[2], json({{"error", "Error: User denied this operation."}}));

  // The session was saved as completed.
  const auto saved = query_column(window.data_dir(), "SELECT data FROM sessions");
  ASSERT_EQ(saved.size(), 1u);
  const auto record = json::parse(saved[0], nullptr, false);
  EXPECT_EQ(record.value("status", ""), "completed");
  EXPECT_EQ(record.value("kind", ""), "code");
  snapshot(session, "task-completed.png");
}

TEST(TaskE2E, ShiftEscapeDuringAnApprovalStopsTheTaskAndLeavesNothingPending) {
  TempDir project;
  const auto notes = project.path() / "notes.txt";
  std::ofstream(notes, std::ios::binary) << "Keep me\n";
  ScriptedModel model({
      [](const json&, std::size_t) {
        return call_reply("call-write", "write_file", {{"path", "notes.txt"}, {"content", "gone"}});
      },
      [](const json&, std::size_t) { return text_reply({"This turn must not be asked for."}); },
  });
  TaskWindow window(model, &project.path());
  auto& session = window.open();

  send_task(session, "Overwrite the notes.");
  ASSERT_TRUE(wait_for(session, dialog_open));
  const auto prepared = session.execute(R"js(
    const found = window.__qvTest.answers.find((m) => m.ok && m.value && m.value.tool === "write_file" && m.value.needsApproval);
    return found ? found.value.id : null;
  )js");
  ASSERT_TRUE(prepared.is_string()) << "the prepared operation was not seen";

  // The stop shortcut, pressed where the focus is: inside the dialog.
  session.send_keys(session.find("[role=dialog] button"), shift_key + escape_key + shift_key);
  ASSERT_TRUE(wait_for(session, idle));
  EXPECT_EQ(session.execute("return !!document.querySelector('[role=dialog]');"), false);

  // The page tells of the stop, not of a denial.
  const auto toasts = session.execute("return document.body.innerText;").get<std::string>();
  EXPECT_EQ(toasts.find("User denied"), std::string::npos);

  // The native side holds nothing to run: the operation is gone.
  const auto answer =
      session.execute_async(post_command, json::array({1'000'000'001, "tool_execute", {{"id", prepared}}}));
  EXPECT_EQ(answer["ok"], false) << answer.dump();
  EXPECT_EQ(answer["error"], "Unknown or consumed operation") << answer.dump();
  EXPECT_EQ(read_text(notes), "Keep me\n");

  // The model was not asked again, and the session ended as cancelled.
  EXPECT_EQ(model.bodies().size(), 1u);
  std::vector<std::string> saved;
  for (const auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    saved = query_column(window.data_dir(), "SELECT data FROM sessions");
    if (saved.size() == 1 && json::parse(saved[0], nullptr, false).value("status", "") == "cancelled") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(saved.size(), 1u);
  const auto record = json::parse(saved[0], nullptr, false);
  EXPECT_EQ(record.value("status", ""), "cancelled");
  ASSERT_TRUE(record["agents"].is_array());
  for (const auto& agent : record["agents"]) EXPECT_EQ(agent.value("status", ""), "cancelled") << agent.dump();
  snapshot(session, "task-stopped.png");
}

}  // namespace
