// The agent team in the real window: a coding task whose main agent
// delegates to two subagents (one reads, one writes), watched on the agents
// page; a pause that holds the team while a model step is under way, and a
// resume after which the task runs to its end; then a second start of the
// application on the same data folder, where the finished conversation is
// found again by searching the history page. The model service is a
// scripted loopback TLS peer under OpenRouter's own host name.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_model_script.hpp"
#include "support/https_fake.hpp"
#include "support/native_state.hpp"
#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"
#include "support/workbench.hpp"

namespace {

using nlohmann::json;
using quorvane_test::FakeReply;
using quorvane_test::FakeRequest;
using quorvane_test::TempDir;
using quorvane_test::webdriver::Driver;
using quorvane_test::webdriver::Session;
using quorvane_test::webdriver::wait_for;
using namespace quorvane_test::workbench;
using namespace std::chrono_literals;
namespace fake_model = quorvane_test::fake_model;
namespace fs = std::filesystem;

const std::string model = "openai/gpt-oss-20b:free";
const std::string key = "sk-or-v1-e2e-0123456789abcdef";

const std::string task_text = "Summarise notes.txt into docs/summary.md with a small team";
const std::string scout_task = "Read notes.txt and list its chores.";
const std::string scribe_task = "Write docs/summary.md from the chores.";
const std::string main_opening = "I will split the work between two helpers.";
const std::string scout_report = "Scout report: the notes list two chores.";
const std::string scribe_report = "Scribe report: docs/summary.md is written.";
const std::string final_answer = "The team is done: two chores found and summarised in docs/summary.md.";
const std::string summary = "# Summary\n\n- water the plants\n- fix the build\n";

// What the scripted model saw and when; the writer's first step waits at a
// gate the test opens.
class Script {
 public:
  void note(const std::string& what) {
    std::lock_guard lock(mutex_);
    seen_.push_back(what);
    changed_.notify_all();
  }
  // The time-out guards against a hang only.
  bool seen(const std::string& what, std::chrono::seconds timeout = 90s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return std::find(seen_.begin(), seen_.end(), what) != seen_.end(); });
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }
  void open_gate() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Never longer than the test: a gate left shut lets the reply go after a while.
  void wait_at_gate() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 120s, [&] { return open_; });
  }
  void keep(const std::string& name, json value) {
    std::lock_guard lock(mutex_);
    kept_[name] = std::move(value);
  }
  json kept(const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto it = kept_.find(name);
    return it == kept_.end() ? json() : it->second;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
  std::map<std::string, json> kept_;
  bool open_ = false;
};

FakeReply answer(Script& script, const FakeRequest& request) {
  const auto turn = fake_model::read_turn(request);
  if (!turn) return FakeReply::text(400, R"({"error": "not a chat request"})");
  if (!turn->subagent) {
    if (turn->steps == 0) {
      script.note("main:0");
      return fake_model::call_tools(
          model,
          {{"spawn_agent", {{"name", "Scout"}, {"task", scout_task}, {"paths", json::array()}}},
           {"spawn_agent", {{"name", "Scribe"}, {"task", scribe_task}, {"paths", {"docs"}}}}},
          0, main_opening);
    }
    if (turn->steps == 1) {
      script.keep("spawned", turn->results);
      script.note("main:1");
      std::vector<fake_model::Call> waits;
      for (const auto& id : turn->results) waits.push_back({"wait_agent", {{"agentId", id}}});
      return fake_model::call_tools(model, waits, 1, "Waiting for both.");
    }
    script.keep("main-results", turn->results);
    script.note("main:" + std::to_string(turn->steps));
    return fake_model::say(model, final_answer);
  }
  if (turn->task == scout_task) {
    script.note("scout:" + std::to_string(turn->steps));
    if (turn->steps == 0) return fake_model::call_tools(model, {{"read_file", {{"path", "notes.txt"}}}});
    script.keep("scout-results", turn->results);
    return fake_model::say(model, scout_report);
  }
  if (turn->task == scribe_task) {
    if (turn->steps == 0) {
      script.keep("scribe-tools", turn->tools);
      script.note("scribe:held");
      script.wait_at_gate();
      script.note("scribe:0");
      return fake_model::call_tools(model, {{"write_file", {{"path", "docs/summary.md"}, {"content", summary}}}});
    }
    script.note("scribe:" + std::to_string(turn->steps));
    return fake_model::say(model, scribe_report);
  }
  return FakeReply::text(400, R"({"error": "unknown agent"})");
}

// The saved sessions' records, read from the application's database.
std::vector<json> stored_sessions(const fs::path& database) {
  std::vector<json> out;
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(raw);
    return out;
  }
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(raw, "SELECT data FROM sessions", -1, &statement, nullptr) != SQLITE_OK) return out;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    out.push_back(json::parse(text ? text : "", nullptr, false));
  }
  sqlite3_finalize(statement);
  return out;
}

bool use_theme(Session& session, const std::string& theme) {
  const std::string is = "return document.documentElement.getAttribute('data-theme') === '" + theme + "';";
  if (session.execute(is) == true) return true;
  session.click(session.find("button[aria-label='Toggle color theme']"));
  return wait_for(session, is);
}

void show_page(Session& session, const std::string& label) {
  session.click(session.find(".sidebar button[aria-label='" + label + "']"));
}

// The team tab's entries by name: role badge, task, scope line and status.
json team(Session& session) {
  return session.execute(R"js(
    const out = {};
    for (const row of document.querySelectorAll(".agent-list .agent-record")) {
      out[row.querySelector(".agent-name strong").textContent] = {
        role: row.querySelector(".agent-name .badge").textContent,
        task: row.querySelector(".agent-task").textContent,
        scope: row.querySelector(".agent-scope").textContent,
        status: row.querySelector(".agent-status").textContent.trim(),
      };
    }
    return out;
  )js");
}

std::string tab_label(Session& session, const std::string& starts) {
  return session
      .execute("return [...document.querySelectorAll('.tabs [role=tab]')].map((t) => t.textContent.trim())"
               ".find((t) => t.startsWith(arguments[0])) ?? '';",
               json::array({starts}))
      .get<std::string>();
}

// The activity log's entries as "<type> <summary>".
json activity(Session& session) {
  return session.execute(R"js(
    return [...document.querySelectorAll(".activity-list .activity-event summary")].map(
        (s) => s.querySelector(".badge").textContent + " " + s.querySelector(".activity-summary").textContent);
  )js");
}

std::string conversation_text(Session& session) {
  return session.execute("return document.querySelector('.conversation-messages')?.innerText ?? '';")
      .get<std::string>();
}

bool any_entry_starts(const json& entries, const std::string& prefix) {
  for (const auto& entry : entries) {
    if (entry.is_string() && entry.get<std::string>().starts_with(prefix)) return true;
  }
  return false;
}

// Connects the OpenRouter key for this run only, on the provider card.
void connect_key(Session& session) {
  show_page(session, "Settings");
  ASSERT_TRUE(wait_for(session, shows("Make it your workbench.")));
  ASSERT_TRUE(wait_for(session, R"js(
    const cards = [...document.querySelectorAll(".provider-card")];
    for (const card of cards) card.setAttribute("data-qv-card", card.querySelector("h3").textContent);
    return !!document.querySelector("[data-qv-card=OpenRouter]");
  )js"));
  session.click(session.find("[data-qv-card=OpenRouter] select option[value=session]"));
  ASSERT_TRUE(
      wait_for(session, "return document.querySelector('[data-qv-card=OpenRouter] select').value === 'session';"));
  session.send_keys(session.find("[data-qv-card=OpenRouter] input[aria-label='OpenRouter API key']"), key);
  ASSERT_TRUE(click_text(session, "button", "Connect", "[data-qv-card=OpenRouter]"));
  ASSERT_TRUE(wait_for(session, shows("Connection verified · 1 models available")));
}

TEST(AgentsE2E, ATeamOfTwoPausesResumesAndItsConversationIsFoundAfterARestart) {
  TempDir home;
  const auto project = home / "project";
  fs::create_directories(project / "docs");
  std::ofstream(project / "notes.txt") << "Chores: water the plants; fix the build.\n";
  const auto data_dir = home / ".local/share/org.quorvane.desktop";
  {
    // The project as the last workspace, workspace sharing turned on and the
    // introduction seen, as an earlier run would have left them.
    auto native = quorvane_test::fresh_native(data_dir);
    quorvane_test::exec_sql(*native, "INSERT OR REPLACE INTO kv(key,value) VALUES('workspace'," +
                                         sql_text(fs::canonical(project).string()) + ")");
    quorvane_test::exec_sql(
        *native,
        R"(INSERT OR REPLACE INTO kv(key,value) VALUES('settings','{"onboarding":true,"shareWorkspace":true}'))");
  }

  Script script;
  quorvane_test::HttpsFake provider("openrouter.ai");
  provider.route("GET", "/api/v1/models", [&](const FakeRequest& request) {
    if (request.header("authorization") != "Bearer " + key) return FakeReply::text(401, R"({"error": "bad key"})");
    return FakeReply::text(200, fake_model::free_tool_catalogue(model, "GPT OSS 20B (free)"), "application/json");
  });
  provider.route("POST", "/api/v1/chat/completions",
                 [&](const FakeRequest& request) { return answer(script, request); });

  const auto pem = home / "provider-ca.pem";
  std::ofstream(pem, std::ios::binary) << provider.ca_pem();
  const std::vector<std::string> args = {"--automation", "--trust-root=" + pem.string(),
                                         "--connect-to=" + provider.host() + "=" + std::to_string(provider.port())};
  Driver driver(home.path());
  auto first = driver.start(QUORVANE_TEST_APP, args);
  auto& session = *first;
  ASSERT_TRUE(wait_for(session, "return document.readyState === 'complete';"));
  ASSERT_TRUE(enter_workbench(session));
  connect_key(session);

  // The task, from the workspace page's composer.
  show_page(session, "Workspace");
  ASSERT_TRUE(wait_for(session, "return !!document.querySelector(\"textarea[aria-label='Describe your task']\");"));
  session.send_keys(session.find("textarea[aria-label='Describe your task']"), task_text);
  session.click(session.find("button[aria-label='Send task']"));

  // Both subagents are started; the reader finishes while the writer's first
  // model step is held by the model service.
  ASSERT_TRUE(script.seen("scribe:held")) << "the writing subagent never asked the model";
  ASSERT_TRUE(script.seen("main:1"));
  ASSERT_TRUE(script.seen("scout:1"));
  show_page(session, "Agent team");
  ASSERT_TRUE(wait_for(session, shows("One task. A few extra hands.")));
  ASSERT_TRUE(wait_for(session, "return document.querySelectorAll('.agent-list .agent-record').length === 3;"));
  ASSERT_TRUE(wait_for(session, R"js(
    const rows = [...document.querySelectorAll(".agent-list .agent-record")];
    const scout = rows.find((r) => r.querySelector(".agent-name strong").textContent === "Scout");
    return !!scout && scout.querySelector(".agent-status").textContent.trim() === "completed";
  )js"))
      << team(session).dump();
  const auto running = team(session);
  // A running agent's line names its model as soon as the model is chosen.
  EXPECT_EQ(
      running["Main agent"],
      json({{"role", "Coordinator"}, {"task", task_text}, {"scope", "Writes: . / " + model}, {"status", "running"}}));
  EXPECT_EQ(
      running["Scout"],
      json({{"role", "Subagent"}, {"task", scout_task}, {"scope", "Read-only / " + model}, {"status", "completed"}}));
  EXPECT_EQ(
      running["Scribe"],
      json({{"role", "Subagent"}, {"task", scribe_task}, {"scope", "Writes: docs / " + model}, {"status", "running"}}));
  // A subagent is offered the child tools only.
  const auto scribe_tools = script.kept("scribe-tools");
  EXPECT_EQ(scribe_tools, json({"read_file", "write_file", "edit_file", "list_directory", "search_codebase",
                                "git_status", "git_diff", "inspect_project"}));
  EXPECT_EQ(tab_label(session, "Team"), "Team 3");
  // The explainer: the roles in a row, each line of theirs on one line, the
  // notes under them, and a dot before each role.
  const auto explainer = session.execute(R"js(
    const box = (selector) => document.querySelector(selector).getBoundingClientRect();
    const lines = (element) => {
      const range = document.createRange();
      range.selectNodeContents(element);
      return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
    };
    const dot = box(".role-dot");
    return {
      notesBelow: box(".team-meta").top >= box(".team-roles").bottom,
      roleLines: [...document.querySelectorAll(".team-roles > div p")].map(lines),
      dot: dot.width >= 7 && dot.height >= 7,
    };
  )js");
  EXPECT_EQ(explainer, json({{"notesBelow", true}, {"roleLines", {1, 1, 1}}, {"dot", true}})) << explainer.dump();
  EXPECT_TRUE(wait_for(session, "return !!document.querySelector('.tab-actions');"));
  save_screenshot(session, "agents-team-running.png");

  // Pause while the writer's model step is under way: the step finishes,
  // its tool call waits.
  ASSERT_TRUE(click_text(session, ".tab-actions button", "Pause agent"));
  ASSERT_TRUE(
      wait_for(session, shows("Agent paused. The current operation will finish; the next tool waits for Resume.")));
  const auto before_pause = script.count();
  script.open_gate();
  ASSERT_TRUE(script.seen("scribe:0"));
  // Nothing can signal that a paused agent stays put, so the check is that
  // for a while nothing moves: no approval asked, no tool run, no request.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(session.execute("return !!document.querySelector('[role=dialog]');"), false);
  EXPECT_FALSE(fs::exists(project / "docs/summary.md"));
  EXPECT_EQ(script.count(), before_pause + 1);
  EXPECT_EQ(team(session)["Scribe"]["status"], "running");

  // The conversation streams the main agent's text, never a subagent's.
  show_page(session, "Workspace");
  ASSERT_TRUE(wait_for(session, "return document.querySelector('.conversation-messages')?.innerText.includes(" +
                                    json(main_opening).dump() + ") === true;"))
      << conversation_text(session);
  EXPECT_EQ(conversation_text(session).find("Scout report"), std::string::npos) << conversation_text(session);

  // Resume: the writer asks to write, the user allows it, and the task ends.
  show_page(session, "Agent team");
  ASSERT_TRUE(wait_for(session, shows("One task. A few extra hands.")));
  ASSERT_TRUE(click_text(session, ".tab-actions button", "Resume agent"));
  ASSERT_TRUE(wait_for(session, shows("A decision for you")));
  EXPECT_EQ(session.execute(shows("write_file")), true);
  // The approval is armed a moment after it shows.
  ASSERT_TRUE(wait_for(session, R"js(
    const button = [...document.querySelectorAll("[role=dialog] button")].find((b) => b.textContent.trim() === "Allow once");
    return !!button && !button.disabled;
  )js"));
  ASSERT_TRUE(click_text(session, "[role=dialog] button", "Allow once"));
  ASSERT_TRUE(script.seen("main:2"));
  ASSERT_TRUE(wait_for(session, R"js(
    const rows = [...document.querySelectorAll(".agent-list .agent-record")];
    return rows.length === 3 && rows.every((r) => r.querySelector(".agent-status").textContent.trim() === "completed");
  )js"))
      << team(session).dump();
  EXPECT_TRUE(wait_for(session, "return !document.querySelector('.tab-actions');"));
  const auto done = team(session);
  EXPECT_EQ(done["Main agent"]["scope"], "Writes: . / " + model);
  EXPECT_EQ(done["Scribe"]["scope"], "Writes: docs / " + model);
  {
    std::ifstream in(project / "docs/summary.md");
    std::stringstream written;
    written << in.rdbuf();
    EXPECT_EQ(written.str(), summary);
  }
  // The waits handed each subagent's final text back to the main agent.
  const auto results = script.kept("main-results");
  ASSERT_EQ(results.size(), 4u) << results.dump();
  EXPECT_EQ(results[2], scout_report);
  EXPECT_EQ(results[3], scribe_report);
  EXPECT_EQ(script.kept("spawned"), json({results[0], results[1]}));
  // The reader's tool result was the file it asked for.
  EXPECT_EQ(script.kept("scout-results")[0].value("content", ""), "Chores: water the plants; fix the build.\n");

  // The log: every route, tool and result of each agent, filtered by agent.
  ASSERT_TRUE(click_text(session, ".tabs [role=tab]", "Activity log 11")) << tab_label(session, "Activity");
  const auto log = activity(session);
  EXPECT_TRUE(any_entry_starts(log, "tool read_file {\"path\":\"notes.txt\"}")) << log.dump();
  EXPECT_TRUE(any_entry_starts(log, "tool write_file {\"content\":\"# Summary")) << log.dump();
  ASSERT_TRUE(click_text(session, "select[aria-label='Filter agent activity'] option", "Scout"));
  EXPECT_TRUE(wait_for(session, "return document.querySelectorAll('.activity-list .activity-event').length === 4;"));
  EXPECT_EQ(tab_label(session, "Activity"), "Activity log 4");
  ASSERT_TRUE(click_text(session, "select[aria-label='Filter agent activity'] option", "Main agent"));
  EXPECT_TRUE(wait_for(session, "return document.querySelectorAll('.activity-list .activity-event').length === 3;"));
  EXPECT_EQ(tab_label(session, "Activity"), "Activity log 3");
  for (const auto& entry : activity(session)) EXPECT_TRUE(entry.get<std::string>().starts_with("route ")) << entry;

  // The conversation ends with the main agent's answer, saved with the session.
  show_page(session, "Workspace");
  ASSERT_TRUE(wait_for(session, "return document.querySelector('.conversation-messages')?.innerText.includes(" +
                                    json(final_answer).dump() + ") === true;"));
  const auto database = data_dir / "quorvane.sqlite3";
  const auto saved = [&] {
    for (const auto& record : stored_sessions(database)) {
      if (record.is_object() && record.value("status", "") == "completed") return true;
    }
    return false;
  };
  for (const auto deadline = std::chrono::steady_clock::now() + 60s;
       !saved() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(saved());
  session.close_window_and_wait();
  first.reset();

  // A second start on the same data folder.
  auto second = driver.start(QUORVANE_TEST_APP, args);
  auto& again = *second;
  ASSERT_TRUE(wait_for(again, "return document.readyState === 'complete';"));
  ASSERT_TRUE(enter_workbench(again));
  again.click(again.find(".sidebar .sidebar-history"));
  ASSERT_TRUE(wait_for(again, shows("Pick up where you left off.")));
  const auto search = again.find("input[aria-label='Search sessions']");
  again.send_keys(search, "zebra");
  EXPECT_TRUE(wait_for(again, shows("Nothing matches that search.")));
  std::string erase;
  for (int i = 0; i < 5; ++i) erase += "\xEE\x80\x83";  // Backspace
  again.send_keys(search, erase);
  again.send_keys(search, "  SUMMARISE notes ");
  ASSERT_TRUE(wait_for(again, "const rows = [...document.querySelectorAll('.session-list .session-row')];"
                              "return rows.length === 1 && rows[0].querySelector('strong').textContent === " +
                                  json(task_text).dump() + ";"));
  EXPECT_EQ(again.execute(shows(" · Coding task · completed")), true);
  ASSERT_TRUE(use_theme(again, "light"));
  save_screenshot(again, "history-search-light.png");
  ASSERT_TRUE(use_theme(again, "dark"));
  save_screenshot(again, "history-search-dark.png");

  // Opening it shows the finished conversation and, on the agents page, its team.
  again.click(again.find(".session-list .session-open"));
  ASSERT_TRUE(wait_for(again, "return document.querySelector('.conversation-messages')?.innerText.includes(" +
                                  json(final_answer).dump() + ") === true;"))
      << conversation_text(again);
  show_page(again, "Agent team");
  ASSERT_TRUE(wait_for(again, "return document.querySelectorAll('.agent-list .agent-record').length === 3;"));
  const auto stored = team(again);
  for (const char* name : {"Main agent", "Scout", "Scribe"}) EXPECT_EQ(stored[name]["status"], "completed") << name;
  EXPECT_EQ(tab_label(again, "Activity"), "Activity log 11");
  save_screenshot(again, "agents-team-dark.png");
  ASSERT_TRUE(use_theme(again, "light"));
  save_screenshot(again, "agents-team-light.png");
  ASSERT_TRUE(click_text(again, ".tabs [role=tab]", "Activity log 11"));
  save_screenshot(again, "agents-activity-light.png");
  ASSERT_TRUE(use_theme(again, "dark"));
  save_screenshot(again, "agents-activity-dark.png");
}

}  // namespace
