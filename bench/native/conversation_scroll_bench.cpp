// Scrolling a conversation of 2,000 messages in the real window. The test
// executable opens a saved chat of 2,000 Markdown messages (code blocks,
// lists, links, tables); the view draws the newest 30 and the earlier ones 30
// at a time as the reader nears the top. The page then scrolls, one step per
// animation frame, and every frame's interval goes into the page's
// performance timeline as a measure: a frame longer than 50 ms means a task
// (script, style, layout or paint) held the main thread that long.
// Long-task entries are read too where the engine has them.
//
// Each scenario is its own benchmark, timed over its frames:
//   reading_up    60 steps of 600 px up from the end (earlier messages drawn on the way);
//   to_the_top    jumps to the top until all 2,000 are drawn: every frame draws 30 more;
//   fling_down    60 steps of 600 px down from the first message, all 2,000 drawn;
//   static_copy   the same 60 steps over a copy of those 2,000 drawn messages without
//                 the view (no React, same markup and style sheet): what the engine
//                 alone needs to draw that content here, to tell the view's share
//                 from the machine's.
// Counters in milliseconds: frames, max, p95, over_50 (frames over 50 ms) and
// long_tasks_over_50 (-1 when the engine has no long-task entries).
//
// Run by hand, inside a display and a private bus:
//   cmake --build build-ci --target conversation_scroll_bench
//   tests/support/with-keyring xvfb-run -a -s "-screen 0 1600x1200x24" build-ci/bench/conversation_scroll_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/sessions.hpp"
#include "support/native_state.hpp"
#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"
#include "support/workbench.hpp"

namespace {

using nlohmann::json;
using quorvane_test::webdriver::wait_for;
namespace fs = std::filesystem;

constexpr int messages = 2'000;
constexpr int step_px = 600;

const std::string answer_text =
    "Here is how the parser handles it: the **tokeniser** reads `input` in one pass, then\n\n"
    "```ts\nconst tree = parse(tokens);\nfor (const node of tree) visit(node);\n```\n\n"
    "- first the headings\n- then the [links](https://example.com/docs)\n- and last the tables\n\n"
    "| rule | cost |\n|---|---|\n| heading | 1 |\n| link | 2 |\n";

json long_conversation() {
  json list = json::array();
  for (int i = 0; i < messages; ++i) {
    if (i % 2 == 0) {
      list.push_back({{"role", "user"}, {"content", "Question " + std::to_string(i) + ": why does this fail?"}});
    } else {
      list.push_back({{"role", "assistant"}, {"content", answer_text}});
    }
  }
  return {{"id", "long"},
          {"title", "A long conversation"},
          {"kind", "chat"},
          {"updated", 1},
          {"messages", std::move(list)},
          {"agents", json::array()},
          {"events", json::array()},
          {"status", "completed"}};
}

// Scrolls `box` by `step` px a frame (0: to the top each frame) for at most
// `limit` frames, or until every message is drawn for `to_the_top`; each
// frame's interval is a measure named "qv-<scenario>-<n>". Ends by setting
// window.__qvScroll.done.
const std::string scroll_script = R"js(
  const [scenario, step, limit] = arguments;
  const types = (window.PerformanceObserver && PerformanceObserver.supportedEntryTypes) || [];
  let box = document.querySelector(".conversation-messages");
  if (scenario === "static_copy") {
    // The drawn messages, copied into a plain scroller of the same place and size.
    const copy = box.cloneNode(true);
    copy.id = "qv-static-copy";
    const rect = box.getBoundingClientRect();
    Object.assign(copy.style, { position: "fixed", left: rect.left + "px", top: rect.top + "px",
                                width: rect.width + "px", height: rect.height + "px", zIndex: 10, overflowY: "auto" });
    document.body.append(copy);
    box = copy;
  }
  if (scenario === "fling_down" || scenario === "static_copy") box.scrollTop = 0;
  const out = { done: false, types: [...types], longtasks: [], frames: 0 };
  window.__qvScroll = out;
  performance.clearMeasures();
  let observer;
  if (types.includes("longtask")) {
    observer = new PerformanceObserver((list) => { for (const e of list.getEntries()) out.longtasks.push(e.duration); });
    observer.observe({ type: "longtask" });
  }
  const finish = () => {
    if (observer) observer.disconnect();
    out.drawn = box.querySelectorAll(".message").length;
    document.getElementById("qv-static-copy")?.remove();
    out.done = true;
  };
  let last = 0;
  const frame = (now) => {
    performance.measure("qv-" + scenario + "-" + out.frames, { start: last, end: now });
    out.frames += 1;
    last = now;
    const earlier = box.querySelector(".earlier-messages");
    if (out.frames >= limit || (scenario === "to_the_top" && !earlier)) return finish();
    if (step === 0) {
      if (box.scrollTop > 0) box.scrollTop = 0;
      else if (earlier) earlier.click();
    } else {
      box.scrollTop = Math.max(0, box.scrollTop + step);
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame((now) => { last = now; requestAnimationFrame(frame); });
  return true;
)js";

const std::string read_frames = R"js(
  const out = window.__qvScroll;
  return {
    frames: performance.getEntriesByType("measure").filter((m) => m.name.startsWith("qv-")).map((m) => m.duration),
    longtasks: out.types.includes("longtask") ? out.longtasks : null,
    drawn: out.drawn,
  };
)js";

// Opens the saved conversation from the history page, its end in view.
bool open_conversation(quorvane_test::webdriver::Session& session) {
  session.click(session.find(".sidebar .sidebar-history"));
  if (!wait_for(session, "return !!document.querySelector('.session-list .session-open');", 20)) return false;
  session.click(session.find(".session-list .session-open"));
  return wait_for(session, "return document.querySelectorAll('.conversation-messages .message').length > 0;", 20);
}

// One window for every scenario: the saved conversation under a fresh HOME.
struct Window {
  quorvane_test::TempDir home;
  std::unique_ptr<quorvane_test::webdriver::Driver> driver;
  std::unique_ptr<quorvane_test::webdriver::Session> session;
  std::string failure;

  Window() {
    {
      auto native = quorvane_test::fresh_native(home / ".local/share/org.quorvane.desktop");
      quorvane_test::exec_sql(*native,
                              R"(INSERT OR REPLACE INTO kv(key,value) VALUES('settings','{"onboarding":true}'))");
      if (auto saved = quorvane_lib::state::session_save(*native, long_conversation()); !saved) {
        failure = saved.error();
        return;
      }
    }
    driver = std::make_unique<quorvane_test::webdriver::Driver>(home.path());
    session = driver->start(QUORVANE_TEST_APP);
    if (!wait_for(*session, "return document.readyState === 'complete';") ||
        !quorvane_test::workbench::enter_workbench(*session)) {
      failure = "the workbench did not come up";
      return;
    }
    session->set_window_size(1440, 940);
  }
};

Window& window() {
  static Window instance;
  return instance;
}

void run(benchmark::State& state, const std::string& scenario, int step, int limit) {
  auto& w = window();
  if (!w.failure.empty()) {
    state.SkipWithError(w.failure.c_str());
    return;
  }
  auto& session = *w.session;
  std::vector<double> frames;
  double long_tasks = 0;
  bool have_long_tasks = true;
  for (auto _ : state) {
    state.PauseTiming();
    // Every scenario but the last two starts from a freshly opened view.
    if (scenario == "reading_up" || scenario == "to_the_top") {
      if (!open_conversation(session)) {
        state.SkipWithError("the conversation did not open");
        return;
      }
    }
    state.ResumeTiming();
    session.execute(scroll_script, json::array({scenario, step, limit}));
    if (!wait_for(session, "return window.__qvScroll.done === true;", 300)) {
      state.SkipWithError("the scroll did not end");
      return;
    }
    state.PauseTiming();
    const auto result = session.execute(read_frames);
    if (scenario == "to_the_top" && result.value("drawn", 0) < messages)
      state.SkipWithError("not every message was drawn");
    for (const auto& d : result["frames"]) frames.push_back(d.get<double>());
    if (result["longtasks"].is_array()) {
      for (const auto& d : result["longtasks"]) long_tasks += d.get<double>() > 50 ? 1 : 0;
    } else {
      have_long_tasks = false;
    }
    state.ResumeTiming();
  }
  if (frames.empty()) return;
  std::sort(frames.begin(), frames.end());
  state.counters["frames"] = static_cast<double>(frames.size());
  state.counters["max"] = frames.back();
  state.counters["p95"] = frames[static_cast<std::size_t>(0.95 * static_cast<double>(frames.size() - 1))];
  state.counters["over_50"] =
      static_cast<double>(std::count_if(frames.begin(), frames.end(), [](double d) { return d > 50; }));
  state.counters["long_tasks_over_50"] = have_long_tasks ? long_tasks : -1;
}

void BM_ReadingUp(benchmark::State& state) { run(state, "reading_up", -step_px, 60); }
void BM_ToTheTop(benchmark::State& state) { run(state, "to_the_top", 0, 1'000); }
void BM_FlingDown(benchmark::State& state) { run(state, "fling_down", step_px, 60); }
void BM_StaticCopy(benchmark::State& state) { run(state, "static_copy", step_px, 60); }

// In this order: the last two need every message drawn.
BENCHMARK(BM_ReadingUp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToTheTop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FlingDown)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StaticCopy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
