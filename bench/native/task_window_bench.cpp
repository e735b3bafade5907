// A whole task in the real window, measured: the test executable driven
// through WebKitWebDriver against the scripted loopback model service. Run by
// hand inside a display and a private keyring, like the end-to-end tests:
//
//   cmake --build --preset ci -j3 --target task_window_bench
//   cd build-ci && ../tests/support/with-keyring xvfb-run -a -s "-screen 0 1600x1200x24" bench/task_window_bench
//
// BM_input_latency_while_streaming: a chat in a stored conversation of about
// 5 MB (so each save of the session is a large one) while the model streams
// 10,000 tokens; meanwhile keys are pressed in the composer, one at a time.
// Reports, in milliseconds, the page's key latency (the keydown handler's
// time minus the event's own time stamp) at p50, p99 and max, the same for
// the round trip of each WebDriver key action (`trip_*`), and the idle page's
// p99 before the stream (`idle_p99`). `calibration_ms` is the latency of one
// key pressed while the page runs a 300 ms script: near 300 shows that the
// latency counts the time a key waits for a busy page.
//
// BM_web_memory_after_200_step_task/<bytes>: a coding task of 200 model steps
// (a main agent of 100 that spawns one subagent of 100, reading and listing
// files of `bytes` each: 500, and 200,000 for tool results as large as real
// source files give). Reports the web process's resident set (`rss_mb`) and
// proportional set (`pss_mb`) before the task, two seconds after it
// (`*_after`) and two seconds after its session was closed for a new one
// (`*_closed`: what the page keeps of a session it no longer shows), and
// the task's wall time (`task_s`).
//
// BM_relay_through_window_vs_curl: 10,000 events of one streamed completion
// through llm_stream called from the page, timed in the page from its call
// to its answer with every channel message taken, against `curl -N` reading
// the same stream from the same service, in interleaved pairs (the order
// switched every pair). Reports the medians (`ours_ms`, `curl_ms`), the
// median of the pairs' ratios (`ratio`; the goal is 1.5 at most) and their
// spread (`ratio_low`, `ratio_high`). `page_parse_ms`: the page's own
// JSON.parse of the same 10,000 messages in batches of 24, the text made
// beforehand, a part of the page's work no relay can take away.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/native_state.hpp"
#include "support/scripted_model.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"
#include "support/workbench.hpp"

namespace {

using nlohmann::json;
using quorvane_test::FakeChunk;
using quorvane_test::ScriptedModel;
using quorvane_test::TempDir;
using quorvane_test::webdriver::Driver;
using quorvane_test::webdriver::Session;
using quorvane_test::webdriver::wait_for;
using quorvane_test::workbench::sql_text;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string app_binary = QUORVANE_TEST_APP;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(rank, values.size() - 1)];
}

// The resident and proportional set of the window's web process, in MB.
struct Memory {
  double rss = 0;
  double pss = 0;
};

Memory web_process_memory(pid_t driver) {
  Memory memory;
  for (const pid_t pid : quorvane_test::live_descendants(driver)) {
    if (!quorvane_test::process_name(pid).starts_with("WebKitWebProces")) continue;
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
      // "Rss:              123456 kB"
      const auto kib = [&] { return std::stod(line.substr(line.find_first_of("0123456789"))) / 1024; };
      if (line.starts_with("Rss:")) memory.rss += kib();
      if (line.starts_with("Pss:")) memory.pss += kib();
    }
  }
  return memory;
}

// The test executable under its own HOME, the scripted model service
// reachable under its host name, the data folder prepared by `prepare`.
class BenchWindow {
 public:
  BenchWindow(ScriptedModel& model, const std::function<void(quorvane_lib::state::Native&)>& prepare)
      : driver_(home_.path()) {
    {
      auto native = quorvane_test::fresh_native(home_.path() / ".local/share/org.quorvane.desktop");
      prepare(*native);
    }
    const auto pem = home_.path() / "ca.pem";
    std::ofstream(pem, std::ios::binary) << model.provider().ca_pem();
    args_.push_back("--trust-root=" + pem.string());
    args_.push_back("--connect-to=" + model.provider().host() + "=" + std::to_string(model.provider().port()));
  }

  // Starts the window, enters the workbench and connects the key; false when any step failed.
  bool open() {
    session_ = driver_.start(app_binary, args_);
    if (!wait_for(*session_, "return document.readyState === 'complete';")) return false;
    if (!quorvane_test::workbench::enter_workbench(*session_)) return false;
    session_->set_window_size(1440, 940);
    return quorvane_test::connect_scripted_key(*session_);
  }

  Session& session() { return *session_; }
  pid_t driver_pid() const { return driver_.pid(); }
  const fs::path& home() const { return home_.path(); }

  // One key pressed and released where the focus is, as a person would; the
  // driver answers once the page has taken both events.
  void press(const std::string& key) {
    const json body = {{"actions", json::array({{{"type", "key"},
                                                 {"id", "keyboard"},
                                                 {"actions", json::array({{{"type", "keyDown"}, {"value", key}},
                                                                          {{"type", "keyUp"}, {"value", key}}})}}})}};
    quorvane_test::webdriver::request(driver_.port(), "POST", "/session/" + session_->id() + "/actions", &body);
  }

 private:
  TempDir home_;
  Driver driver_;
  std::vector<std::string> args_{"--automation"};
  std::unique_ptr<Session> session_;
};

void put_settings(quorvane_lib::state::Native& native, const json& settings) {
  quorvane_test::exec_sql(native,
                          "INSERT OR REPLACE INTO kv(key,value) VALUES('settings'," + sql_text(settings.dump()) + ")");
}

// Records each keydown's latency: its handler's time minus the event's time stamp.
const std::string install_key_probe = R"js(
  window.__qvKeys = [];
  window.addEventListener("keydown", (e) => window.__qvKeys.push(performance.now() - e.timeStamp), true);
  return true;
)js";

std::vector<double> take_keys(Session& session) {
  const auto values = session.execute("const k = window.__qvKeys; window.__qvKeys = []; return k;");
  std::vector<double> out;
  for (const auto& value : values) out.push_back(value.get<double>());
  return out;
}

// A stored conversation of 80 messages of about 10 kB of Markdown each (the
// 800 kB a model may still be sent) and the 2,000 events of its earlier work,
// 2 kB each: about 5 MB to save.
json long_conversation() {
  std::string paragraph;
  while (paragraph.size() < 9'000) {
    paragraph += "The parser keeps a table of pending spans and closes them when the line ends; ";
  }
  const std::string content = "## Notes\n\n" + paragraph + "\n\n```ts\nexport const value = 1;\n```\n";
  json messages = json::array();
  for (int i = 0; i < 80; ++i) messages.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", content}});
  json events = json::array();
  for (int i = 0; i < 2'000; ++i) {
    events.push_back({{"id", "event-" + std::to_string(i)},
                      {"agentId", "chat"},
                      {"time", 1'700'000'000'000 + i},
                      {"type", "route"},
                      {"text", paragraph.substr(0, 2'000)}});
  }
  return {
      {"id", "long-conversation"}, {"title", "Long conversation"}, {"kind", "chat"},   {"updated", 1'700'000'000'000},
      {"messages", messages},      {"agents", json::array()},      {"events", events}, {"status", "completed"}};
}

void BM_input_latency_while_streaming(benchmark::State& state) {
  constexpr int tokens = 10'000;
  constexpr int per_chunk = 50;
  ScriptedModel model(ScriptedModel::EveryTurn{}, [](const json&, std::size_t) {
    std::vector<FakeChunk> chunks;
    for (int start = 0; start < tokens; start += per_chunk) {
      std::string bytes;
      for (int i = start; i < start + per_chunk; ++i)
        bytes += quorvane_test::text_event("w" + std::to_string(i % 10) + " ");
      chunks.push_back({bytes, 50ms});
    }
    return quorvane_test::stream_reply(std::move(chunks));
  });
  const auto conversation = long_conversation();
  BenchWindow window(model, [&](quorvane_lib::state::Native& native) {
    put_settings(native, {{"onboarding", true}});
    quorvane_test::exec_sql(
        native, "INSERT OR REPLACE INTO sessions(id,updated,data) VALUES('long-conversation',1700000000000," +
                    sql_text(conversation.dump()) + ")");
  });
  for (auto _ : state) {
    if (!window.open()) return state.SkipWithError("the window did not come up");
    auto& session = window.session();
    if (!quorvane_test::workbench::click_text(session, ".recent-sessions button", "Long conversation")) {
      return state.SkipWithError("the stored conversation is not listed");
    }
    if (!wait_for(session, "return !!document.querySelector(\".composer textarea[aria-label='Message Quorvane']\");")) {
      return state.SkipWithError("no chat composer");
    }
    const auto box = session.find(".composer textarea[aria-label='Message Quorvane']");
    session.click(box);
    session.execute(install_key_probe);

    // The idle page, then a page busy with a script for 300 ms.
    for (int i = 0; i < 100; ++i) window.press("a");
    const auto idle = take_keys(session);
    session.execute(R"js(
      setTimeout(() => { const t = performance.now(); while (performance.now() - t < 300); }, 50);
      return true;
    )js");
    std::this_thread::sleep_for(100ms);
    window.press("b");
    const auto calibration = take_keys(session);
    session.execute(
        "document.querySelector(\".composer textarea[aria-label='Message Quorvane']\").select(); return true;");
    window.press("\xEE\x80\x83");  // Backspace: an empty box again.

    session.send_keys(box, "Stream ten thousand tokens.\xEE\x80\x87");
    const auto started = Clock::now();
    if (!wait_for(session, "return !!document.querySelector('.message.assistant.streaming');", 20)) {
      return state.SkipWithError("the stream did not start");
    }
    std::vector<double> trips;
    const std::string running = "return !!document.querySelector(\".composer button[aria-label='Stop generation']\");";
    while (session.execute(running) == true && ms_since(started) < 120'000) {
      const auto before = Clock::now();
      window.press("x");
      trips.push_back(ms_since(before));
      std::this_thread::sleep_for(20ms);
    }
    const double stream_ms = ms_since(started);
    const auto keys = take_keys(session);
    const auto streamed = session.execute(R"js(
      const all = [...document.querySelectorAll('.message.assistant .message-text')];
      return all.length ? all[all.length - 1].innerText.trim().split(/\s+/).length : 0;
    )js");
    state.SetIterationTime(stream_ms / 1000);
    state.counters["keys"] = static_cast<double>(keys.size());
    state.counters["p50"] = percentile(keys, 0.5);
    state.counters["p99"] = percentile(keys, 0.99);
    state.counters["max"] = percentile(keys, 1.0);
    state.counters["trip_p50"] = percentile(trips, 0.5);
    state.counters["trip_p99"] = percentile(trips, 0.99);
    state.counters["trip_max"] = percentile(trips, 1.0);
    state.counters["idle_p99"] = percentile(idle, 0.99);
    state.counters["calibration_ms"] = calibration.empty() ? -1 : calibration.front();
    state.counters["words_shown"] = streamed.is_number() ? streamed.get<double>() : 0;
    state.counters["stream_s"] = stream_ms / 1000;
  }
}
BENCHMARK(BM_input_latency_while_streaming)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The subagent's id, as the spawn answered it. The main agent's later
// requests lose that answer: once results as large as 200 KB fill the
// model's context, the runtime trims the oldest turns, the spawn's first,
// long before the main agent waits.
class SpawnedChild {
 public:
  // Notes the id when this request still holds the spawn's answer.
  void note(const json& body) {
    for (const auto& message : body["messages"]) {
      if (message.value("role", "") != "tool" || message.value("tool_call_id", "") != "call-main-0") continue;
      const auto content = message.value("content", "");
      const auto parsed = json::parse(content, nullptr, false);
      std::lock_guard lock(mutex_);
      id_ = parsed.is_string() ? parsed.get<std::string>() : content;
    }
  }
  std::string id() const {
    std::lock_guard lock(mutex_);
    return id_;
  }

 private:
  mutable std::mutex mutex_;
  std::string id_;
};

// The main agent's step: spawn, read and list, wait for the subagent, answer.
quorvane_test::FakeReply main_step(const json& body, std::size_t step, SpawnedChild& child) {
  using quorvane_test::call_reply;
  const auto id = "call-main-" + std::to_string(step);
  child.note(body);
  if (step == 0) {
    return call_reply(id, "spawn_agent",
                      {{"name", "Helper"}, {"task", "Read the helper files."}, {"paths", {"helper"}}});
  }
  if (step < 98) {
    if (step % 2) return call_reply(id, "read_file", {{"path", "src/file-" + std::to_string(step % 10) + ".ts"}});
    return call_reply(id, "list_directory", {{"path", "src"}});
  }
  if (step == 98) return call_reply(id, "wait_agent", {{"agentId", child.id()}});
  return quorvane_test::text_reply({"All done."});
}

quorvane_test::FakeReply helper_step(std::size_t step) {
  if (step < 99) {
    return quorvane_test::call_reply("call-helper-" + std::to_string(step), "read_file",
                                     {{"path", "helper/h-" + std::to_string(step % 10) + ".ts"}});
  }
  return quorvane_test::text_reply({"Helper finished."});
}

void BM_web_memory_after_200_step_task(benchmark::State& state) {
  TempDir project;
  fs::create_directories(project.path() / "src");
  fs::create_directories(project.path() / "helper");
  const auto bytes = static_cast<std::size_t>(state.range(0));
  // Lines of code rather than one line: a result is shown as it would be.
  const auto file = [bytes](char c) {
    std::string text;
    while (text.size() < bytes) text += std::string(79, c) + "\n";
    text.resize(bytes);
    return text;
  };
  for (int i = 0; i < 10; ++i) {
    std::ofstream(project.path() / "src" / ("file-" + std::to_string(i) + ".ts")) << file('a') << "\n";
    std::ofstream(project.path() / "helper" / ("h-" + std::to_string(i) + ".ts")) << file('b') << "\n";
  }
  SpawnedChild child;
  ScriptedModel model(ScriptedModel::EveryTurn{}, [&child](const json& body, std::size_t) {
    // Which agent asks, and how far it is: its task message, and the id of
    // its last call, which numbers its step (the runtime may have trimmed
    // older turns from the request).
    bool helper = false;
    std::size_t step = 0;
    for (const auto& message : body["messages"]) {
      const auto role = message.value("role", "");
      if (role == "user" && message.value("content", "") == "Read the helper files.") helper = true;
      if (role == "assistant" && message.contains("tool_calls") && !message["tool_calls"].empty()) {
        const auto id = message["tool_calls"][0].value("id", "");
        step = std::stoul(id.substr(id.rfind('-') + 1)) + 1;
      }
    }
    return helper ? helper_step(step) : main_step(body, step, child);
  });
  BenchWindow window(model, [&](quorvane_lib::state::Native& native) {
    put_settings(native, {{"onboarding", true}, {"shareWorkspace", true}, {"maxIterations", 100}, {"maxAgents", 1}});
    quorvane_test::exec_sql(native, "INSERT OR REPLACE INTO kv(key,value) VALUES('workspace'," +
                                        sql_text(fs::canonical(project.path()).string()) + ")");
  });
  for (auto _ : state) {
    if (!window.open()) return state.SkipWithError("the window did not come up");
    auto& session = window.session();
    session.click(session.find(".sidebar button[aria-label='Workspace']"));
    if (!wait_for(session,
                  "return !!document.querySelector(\".composer textarea[aria-label='Describe your task']\");")) {
      return state.SkipWithError("no task composer");
    }
    std::this_thread::sleep_for(2s);
    const auto before = web_process_memory(window.driver_pid());
    const auto box = session.find(".composer textarea[aria-label='Describe your task']");
    session.send_keys(box, "Read every file.\xEE\x80\x87");
    const auto started = Clock::now();
    // The task has ended once the composer can send again after its first
    // model request; it ended well when the final answer is there and no
    // error was reported (a task that fails after the model's last answer
    // shows that answer too).
    for (int i = 0; i < 3000 && model.bodies().empty(); ++i) std::this_thread::sleep_for(10ms);
    const bool ended =
        wait_for(session, "return !!document.querySelector(\".composer button[aria-label='Send task']\");", 300);
    const double task_ms = ms_since(started);
    const auto failure = session.execute("return document.querySelector('.toast.error-toast')?.innerText ?? '';");
    if (failure.is_string() && !failure.get<std::string>().empty()) {
      return state.SkipWithError(("the task failed: " + failure.get<std::string>()).c_str());
    }
    const bool done = ended && session.execute(R"js(
      return [...document.querySelectorAll('.message.assistant .message-text')].some((m) => m.innerText.trim() === "All done.");
    )js") == json(true);
    if (!done) return state.SkipWithError("the task did not complete");
    std::this_thread::sleep_for(2s);
    const auto after = web_process_memory(window.driver_pid());
    session.click(session.find(".sidebar button[aria-label='New session']"));
    std::this_thread::sleep_for(2s);
    const auto closed = web_process_memory(window.driver_pid());
    state.SetIterationTime(task_ms / 1000);
    state.counters["steps"] = static_cast<double>(model.bodies().size());
    state.counters["task_s"] = task_ms / 1000;
    state.counters["rss_mb_before"] = before.rss;
    state.counters["pss_mb_before"] = before.pss;
    state.counters["rss_mb_after"] = after.rss;
    state.counters["pss_mb_after"] = after.pss;
    state.counters["rss_mb_closed"] = closed.rss;
    state.counters["pss_mb_closed"] = closed.pss;
  }
}
BENCHMARK(BM_web_memory_after_200_step_task)
    ->Arg(500)
    ->Arg(200'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The page's call of llm_stream with a channel of its own, settled in front of
// the page's receiver: milliseconds from the call to its answer, and how many
// channel messages came before it.
const std::string install_relay = R"js(
  if (!window.__qvRelay) {
    const relay = { generation: null, waiting: null, messages: 0, nextId: 1e9 };
    const page = window.__QUORVANE_IPC__;
    window.__QUORVANE_IPC__ = {
      deliver(m) {
        if (m && m.kind === "answer" && m.id < 1e9 && typeof m.generation === "string") relay.generation = m.generation;
        if (m && m.kind === "channel" && m.channel === 1e9) {
          relay.messages++;
          return;
        }
        if (m && m.kind === "channel_run" && m.channel === 1e9) {
          relay.messages += m.data.length;
          return;
        }
        if (m && m.kind === "answer" && relay.waiting && m.id === relay.waiting.id) {
          const done = relay.waiting.done;
          relay.waiting = null;
          done(m);
          return;
        }
        if (page) page.deliver(m);
      },
    };
    relay.run = () => new Promise((resolve) => {
      const id = ++relay.nextId;
      relay.messages = 0;
      const t = performance.now();
      relay.waiting = { id, done: (m) => resolve(m.ok ? [performance.now() - t, relay.messages] : String(m.error)) };
      window.webkit.messageHandlers.quorvane.postMessage(JSON.stringify({
        id, cmd: "llm_stream", generation: relay.generation,
        args: { id: crypto.randomUUID(), provider: "openrouter", model: "openai/gpt-oss-20b:free",
                messages: [{ role: "user", content: "Count." }], tools: null, onData: "__CHANNEL__:" + 1e9 },
      }));
    });
    // The page's own reading of the same messages, in batches of the size
    // the relay's came in: the text made first, then only JSON.parse and a
    // call per message timed.
    relay.parseOnly = (events, model, perBatch) => {
      const messages = [];
      for (let i = 0; i < events; i++) {
        const data = `{"id":"gen-1748","object":"chat.completion.chunk","created":1748000000,"model":"${model}",` +
          `"choices":[{"index":0,"delta":{"role":"assistant","content":"tok${i % 100} "},"finish_reason":null}]}`;
        messages.push(`{"kind":"channel","channel":1000000000,"index":${i},"data":${data},` +
          `"generation":"${relay.generation}"}`);
      }
      const batches = [];
      for (let i = 0; i < messages.length; i += perBatch) batches.push("[" + messages.slice(i, i + perBatch).join(",") + "]");
      let seen = 0;
      const take = (m) => { if (m.kind === "channel") seen++; };
      const t = performance.now();
      for (const batch of batches) for (const m of JSON.parse(batch)) take(m);
      return [performance.now() - t, seen];
    };
    window.__qvRelay = relay;
  }
  return true;
)js";

void BM_relay_through_window_vs_curl(benchmark::State& state) {
  constexpr std::size_t events = 10'000;
  ScriptedModel model(ScriptedModel::EveryTurn{}, [](const json&, std::size_t) {
    // The events of the native relay benchmark, in pieces of about 16 KB.
    std::string body;
    for (std::size_t i = 0; i < events; ++i) {
      body += "data: {\"id\":\"gen-1748\",\"object\":\"chat.completion.chunk\",\"created\":1748000000,\"model\":\"" +
              std::string(quorvane_test::scripted_model_id) +
              "\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"tok" +
              std::to_string(i % 100) + " \"},\"finish_reason\":null}]}\n\n";
    }
    std::vector<FakeChunk> chunks;
    for (std::size_t at = 0; at < body.size(); at += 16'384) chunks.push_back({body.substr(at, 16'384)});
    return quorvane_test::stream_reply(std::move(chunks));
  });
  BenchWindow window(model, [&](quorvane_lib::state::Native& native) { put_settings(native, {{"onboarding", true}}); });
  if (!window.open()) return state.SkipWithError("the window did not come up");
  auto& session = window.session();
  session.execute(install_relay);
  session.click(session.find(".sidebar button[aria-label='Usage']"));
  if (!wait_for(session, "return typeof window.__qvRelay.generation === 'string';")) {
    return state.SkipWithError("no call of the page's own was seen");
  }
  const auto pem = window.home() / "ca.pem";
  const auto port = std::to_string(model.provider().port());
  const auto curl = [&] {
    const auto started = Clock::now();
    const auto done = quorvane_test::run_process(
        {"/usr/bin/curl", "-N", "--silent", "--show-error", "--fail", "--http1.1", "--cacert", pem.string(),
         "--resolve", "openrouter.ai:" + port + ":127.0.0.1", "-X", "POST", "-H", "Content-Type: application/json",
         "--data", "{}", "-o", "/dev/null", "https://openrouter.ai:" + port + "/api/v1/chat/completions"},
        {});
    return done.status == 0 ? ms_since(started) : -1.0;
  };
  const auto ours = [&] {
    const auto got = session.execute_async(R"js(
      const done = arguments[0];
      window.__qvRelay.run().then(done);
    )js");
    // Every event and the end marker.
    return got.is_array() && got[1] == events + 2 ? got[0].get<double>() : -1.0;
  };
  // The messages came in batches of about 24 (10,000 in some 420 batches).
  const auto parse_only = [&] {
    const auto got = session.execute("return window.__qvRelay.parseOnly(arguments[0], arguments[1], 24);",
                                     json::array({events, quorvane_test::scripted_model_id}));
    return got.is_array() && got[1] == events ? got[0].get<double>() : -1.0;
  };
  std::vector<double> mine, theirs, ratios, parsed;
  for (auto _ : state) {
    double a = 0, b = 0;
    if (mine.size() % 2 == 0) {
      a = ours();
      b = curl();
    } else {
      b = curl();
      a = ours();
    }
    if (a < 0) return state.SkipWithError("the relay through the window failed");
    if (b < 0) return state.SkipWithError("curl failed");
    state.SetIterationTime(a / 1000);
    mine.push_back(a);
    theirs.push_back(b);
    ratios.push_back(a / b);
    parsed.push_back(parse_only());
  }
  if (std::ranges::any_of(parsed, [](double ms) { return ms < 0; }))
    return state.SkipWithError("the page's parse failed");
  state.counters["ours_ms"] = percentile(mine, 0.5);
  state.counters["curl_ms"] = percentile(theirs, 0.5);
  state.counters["ratio"] = percentile(ratios, 0.5);
  state.counters["ratio_low"] = percentile(ratios, 0.0);
  state.counters["ratio_high"] = percentile(ratios, 1.0);
  state.counters["page_parse_ms"] = percentile(parsed, 0.5);
}
BENCHMARK(BM_relay_through_window_vs_curl)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
