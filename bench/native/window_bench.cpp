// The bridge through the product's real window (the test executable, driven
// by WebKitWebDriver under a throw-away HOME): page -> answer, timed inside
// the page from before it writes its message until the answer has been
// handed to its receiving end (the shell's batch parsed), for
//   SessionSave8MB:   an 8 MB session_save, written and posted as the
//                     page's bridge does;
//   SessionsList40MB: the listing of 200 conversations of 200 KB.
// The conversations come from bench/scripts/bridge_data.js, as in the bare
// window that gives the floors (bench/scripts/bridge.py runs both, the bare
// one beside this one, and this one has it time its floor right before each
// of ours: each repetition then counts its floor and the ratio to it).
// Needs a display and a session bus: run it inside
// `tests/support/with-keyring xvfb-run -a ...`.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "bare_floor.hpp"
#include "support/workbench.hpp"

using nlohmann::json;
namespace workbench = quorvane_test::workbench;

namespace {

std::string bench_data() {
  std::ifstream in(std::string(QUORVANE_SOURCE_DIR) + "/bench/scripts/bridge_data.js");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using quorvane_bench::Floor;

// Our figure of one repetition beside its floor, taken right before it.
void beside_floor(benchmark::State& state, const std::optional<double>& floor, double ms) {
  if (!floor) return;
  state.counters["floor_ms"] = *floor;
  state.counters["ratio"] = ms / *floor;
}

// Installs the generator (the page's policy refuses eval, so its text is
// part of this script) and a timing receiver in front of the page's own.
const std::string install = R"js(
  if (!window.__qvBench) {
    window.benchConversation = benchConversation;
    const bench = { waiters: new Map(), parts: new Map(), generation: null, nextId: 1e9 };
    const page = window.__QUORVANE_IPC__;
    window.__QUORVANE_IPC__ = {
      deliver(m) {
        if (m && m.kind === "answer" && m.id < 1e9 && typeof m.generation === "string") bench.generation = m.generation;
        // A long answer comes in parts first, as the page's bridge puts
        // them together.
        if (m && m.kind === "part" && bench.waiters.has(m.id)) {
          const parts = bench.parts.get(m.id);
          if (parts) for (const item of m.value) parts.push(item);
          else bench.parts.set(m.id, m.value);
        }
        if (m && m.kind === "answer" && bench.waiters.has(m.id)) {
          const done = bench.waiters.get(m.id);
          const parts = bench.parts.get(m.id);
          bench.waiters.delete(m.id);
          bench.parts.delete(m.id);
          if (parts && m.ok) for (const item of m.value) parts.push(item);
          done(parts && m.ok ? { ...m, value: parts } : m);
        }
        if (page) page.deliver(m);
      },
    };
    bench.call = (cmd, args) => new Promise((resolve) => {
      const id = ++bench.nextId;
      bench.waiters.set(id, resolve);
      window.webkit.messageHandlers.quorvane.postMessage(
          JSON.stringify({ id, cmd, args, generation: bench.generation }));
    });
    window.__qvBench = bench;
  }
  return true;
)js";

struct Window {
  workbench::Workbench app{QUORVANE_TEST_APP};
  quorvane_test::webdriver::Session* session = nullptr;
  Window() {
    session = &app.open();
    session->execute(bench_data() + install);
    session->click(session->find(".sidebar button[aria-label='Usage']"));
    quorvane_test::webdriver::wait_for(*session, "return typeof window.__qvBench.generation === 'string';");
  }
};

// One window for every benchmark, closed (with its driver) at exit, so no
// process of it outlives the run holding its output open.
Floor& bare_floor() {
  static Floor floor;
  return floor;
}

Window& window() {
  // Before the app and its driver start.
  bare_floor();
  static Window w;
  return w;
}

void SessionSave8MB(benchmark::State& state) {
  auto& session = *window().session;
  session.execute("window.__qvBench.session = benchConversation('big', 7990000); return true;");
  for (auto _ : state) {
    const auto floor = bare_floor().time("post");
    const auto ms = session.execute_async(R"js(
      const done = arguments[0];
      const bench = window.__qvBench;
      const id = ++bench.nextId;
      const t = performance.now();
      bench.waiters.set(id, (m) => done(m.ok ? performance.now() - t : String(m.error)));
      const text = JSON.stringify({ id, cmd: "session_save", args: { session: bench.session }, generation: bench.generation });
      window.webkit.messageHandlers.quorvane.postMessage(text);
    )js");
    if (!ms.is_number()) return state.SkipWithError(("the save failed: " + ms.dump()).c_str());
    state.SetIterationTime(ms.get<double>() / 1000);
    beside_floor(state, floor, ms.get<double>());
  }
}
// Medians of five runs, as the floors are.
BENCHMARK(SessionSave8MB)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void SessionsList40MB(benchmark::State& state) {
  auto& session = *window().session;
  // Once, for every repetition.
  static const bool saved = session.execute_async(R"js(
    const done = arguments[0];
    (async () => {
      for (let i = 0; i < 200; i++) await window.__qvBench.call("session_save", { session: benchConversation("s" + i, 200000) });
      done(true);
    })();
  )js") == true;
  if (!saved) return state.SkipWithError("the conversations were not saved");
  // The same text in this page, kept as the bare window keeps its own.
  static const bool made = session.execute(R"js(
    const list = [];
    for (let i = 0; i < 200; i++) list.push(benchConversation("s" + i, 200000));
    window.__qvBench.text = JSON.stringify(list);
    return true;
  )js") == true;
  if (!made) return state.SkipWithError("the listing's text was not made");
  for (auto _ : state) {
    const auto asked = std::chrono::steady_clock::now();
    const auto floor = bare_floor().time("parse");
    const auto gap = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
    const auto ms = session.execute_async(R"js(
      const done = arguments[0];
      const t = performance.now();
      window.__qvBench.call("sessions_list", {}).then((m) => done(m.ok && m.value.length === 200 ? performance.now() - t : -1));
    )js");
    if (ms.get<double>() < 0) return state.SkipWithError("the listing failed");
    state.SetIterationTime(ms.get<double>() / 1000);
    beside_floor(state, floor, ms.get<double>());
    // The product's page parsing the text itself: what of the gap is this
    // page's rather than the bridge's. It waits first as long as the listing
    // waited while the bare window worked: the engine hands freed memory back
    // to the system after a while, and a parse into memory it still holds
    // takes a fraction of one into memory given back, so a parse straight
    // after the listing was measured warm against a listing measured cold.
    const auto own = session.execute_async(R"js(
      const [gap, done] = arguments;
      setTimeout(() => {
        const t = performance.now();
        JSON.parse(window.__qvBench.text);
        done(performance.now() - t);
      }, gap);
    )js",
                                           json::array({gap}));
    state.counters["page_parse_ms"] = own.get<double>();
    state.counters["page_ratio"] = ms.get<double>() / own.get<double>();
  }
}
BENCHMARK(SessionsList40MB)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
