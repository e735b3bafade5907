// A command's round trip from the page through the product's real window
// (the test executable, driven by WebKitWebDriver under a throw-away HOME):
// the page posts workspace_current's JSON text to the shell's message
// handler, as its bridge does, and the call ends when the shell's answer is
// delivered to the page. Beside it, with bench/scripts/roundtrip.py, a bare
// window (bench/scripts/bare_roundtrip.cpp) whose handler answers the same
// text at once by calling a script function in its page, in the same
// compositing mode; each repetition takes the floor right before ours.
//
//   RoundTripSequential: 10,000 calls one after another, each timed as its
//     share of a run of 200 (the engine's clock counts whole milliseconds):
//     `p50_ms`, `p99_ms`, and beside the floor `floor_p50_ms`,
//     `floor_p99_ms`, `p50_ratio` (goal 1.5 at most).
//   RoundTripInFlight: 10,000 calls with 100 in flight: `per_s`, and
//     `floor_per_s`, `rate_ratio` (goal 0.9 at least).
// Needs a display and a session bus: run it inside
// `tests/support/with-keyring xvfb-run -a ...`.

#include <benchmark/benchmark.h>

#include <string>

#include "bare_floor.hpp"
#include "support/workbench.hpp"

namespace workbench = quorvane_test::workbench;

namespace {

// A receiver in front of the page's own that settles the benchmark's calls
// (numbered from 1e9, past the page's), and the two measures, the same as
// the bare window's.
const std::string install = R"js(
  if (!window.__qvTrip) {
    const trip = { waiters: new Map(), generation: null, nextId: 1e9 };
    const page = window.__QUORVANE_IPC__;
    window.__QUORVANE_IPC__ = {
      deliver(m) {
        if (m && m.kind === "answer" && m.id < 1e9 && typeof m.generation === "string") trip.generation = m.generation;
        if (m && m.kind === "answer" && trip.waiters.has(m.id)) {
          const done = trip.waiters.get(m.id);
          trip.waiters.delete(m.id);
          done(m);
          return;
        }
        if (page) page.deliver(m);
      },
    };
    const handler = window.webkit.messageHandlers.quorvane;
    const call = (cmd, args) => new Promise((resolve) => {
      const id = ++trip.nextId;
      trip.waiters.set(id, resolve);
      handler.postMessage(JSON.stringify({ id, cmd, args, generation: trip.generation }));
    });
    const percentile = (xs, p) => {
      const sorted = xs.slice().sort((a, b) => a - b);
      return sorted[Math.min(sorted.length - 1, Math.round(p * (sorted.length - 1)))];
    };
    trip.seq = async () => {
      const times = [];
      for (let run = 0; run < 50; run++) {
        const t = performance.now();
        for (let i = 0; i < 200; i++) {
          const m = await call("workspace_current", {});
          if (!m.ok) throw new Error(m.error);
        }
        times.push((performance.now() - t) / 200);
      }
      return [percentile(times, 0.5), percentile(times, 0.99)];
    };
    trip.flight = async () => {
      const total = 10000;
      let sent = 0;
      const t = performance.now();
      const lane = async () => {
        while (sent < total) {
          ++sent;
          const m = await call("workspace_current", {});
          if (!m.ok) throw new Error(m.error);
        }
      };
      await Promise.all(Array.from({ length: 100 }, lane));
      return total / ((performance.now() - t) / 1000);
    };
    window.__qvTrip = trip;
  }
  return true;
)js";

struct Window {
  workbench::Workbench app{QUORVANE_TEST_APP};
  quorvane_test::webdriver::Session* session = nullptr;
  Window() {
    session = &app.open();
    session->execute(install);
    // A call of the page's own names its page load.
    session->click(session->find(".sidebar button[aria-label='Usage']"));
    quorvane_test::webdriver::wait_for(*session, "return typeof window.__qvTrip.generation === 'string';");
  }
};

quorvane_bench::Floor& bare_floor() {
  static quorvane_bench::Floor floor;
  return floor;
}

Window& window() {
  // Before the app and its driver start.
  bare_floor();
  static Window w;
  return w;
}

void RoundTripSequential(benchmark::State& state) {
  auto& session = *window().session;
  for (auto _ : state) {
    const auto floor = bare_floor().figures("seq");
    const auto got = session.execute_async(R"js(
      const done = arguments[0];
      window.__qvTrip.seq().then(done, (e) => done(String(e)));
    )js");
    if (!got.is_array()) return state.SkipWithError(("the calls failed: " + got.dump()).c_str());
    const double p50 = got[0].get<double>(), p99 = got[1].get<double>();
    state.SetIterationTime(p50 / 1000);
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    if (floor && floor->size() == 2) {
      state.counters["floor_p50_ms"] = (*floor)[0];
      state.counters["floor_p99_ms"] = (*floor)[1];
      state.counters["p50_ratio"] = p50 / (*floor)[0];
    }
  }
}
BENCHMARK(RoundTripSequential)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void RoundTripInFlight(benchmark::State& state) {
  auto& session = *window().session;
  for (auto _ : state) {
    const auto floor = bare_floor().time("flight");
    const auto got = session.execute_async(R"js(
      const done = arguments[0];
      window.__qvTrip.flight().then(done, (e) => done(String(e)));
    )js");
    if (!got.is_number()) return state.SkipWithError(("the calls failed: " + got.dump()).c_str());
    const double rate = got.get<double>();
    state.SetIterationTime(10000 / rate);
    state.counters["per_s"] = rate;
    if (floor) {
      state.counters["floor_per_s"] = *floor;
      state.counters["rate_ratio"] = rate / *floor;
    }
  }
}
BENCHMARK(RoundTripInFlight)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
