// The Changes tab in the real window: a repository whose work tree differs
// from HEAD by a diff of 2,050 lines (ten files, about a hundred lines
// replaced in each), opened as the workspace of the test executable driven
// through WebKitWebDriver. Each pair times, in the page with performance.now():
//   ours   the click on "Changes" (the panel closed, the page fresh from
//          another page, so nothing is shown yet) until the frame after the
//          diff's last line exists has been drawn (a requestAnimationFrame,
//          then a task after it);
//   floor  `git diff HEAD` of the same repository as a process (timed here),
//          plus the same page drawing a plain <pre> of that text in a box of
//          the panel's size, timed the same way.
// The pairs are interleaved, the order switched every pair. Counters in
// milliseconds: medians `ours_ms`, `floor_ms` (`git_ms` + `pre_ms`), the
// median of the pairs' ratios `ratio` with its spread `ratio_low` and
// `ratio_high`, `ours_low`/`ours_high`, `floor_low`/`floor_high`; where our
// time goes: `answered_ms` (click until the page holds the diff's answer)
// and `drawn_ms` (the last line's element exists); `load_before` and
// `load_after`, the machine's one-minute load (it is shared).
//
// Run by hand, inside a display and a private bus (QUORVANE_BENCH_PAIRS sets
// the number of pairs, 15 unless told):
//   taskset -c 2-14 cmake --build --preset dev -j5 --target changes_tab_window_bench
//   cd build && taskset -c 2-14 ../tests/support/with-keyring xvfb-run -a -s "-screen 0 1600x1200x24 -noreset"
//       bench/changes_tab_window_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/git_repo.hpp"
#include "support/webdriver.hpp"
#include "support/workbench.hpp"

namespace {

using nlohmann::json;
using quorvane_test::webdriver::wait_for;
namespace workbench = quorvane_test::workbench;
using Clock = std::chrono::steady_clock;

constexpr int files = 10;
constexpr int file_lines = 200;
// Lines replaced at the top of each file: five files of 98, five of 99, so
// each file's part is its four header lines, one hunk header, the lines
// removed and added and three lines of context: 2,050 lines in all.
int replaced(int file) { return file < 5 ? 98 : 99; }
constexpr std::size_t diff_lines = 2'050;

std::string source(int file, bool changed) {
  std::string text;
  for (int line = 0; line < file_lines; ++line) {
    const bool now = changed && line < replaced(file);
    text += "export const value" + std::to_string(line) + " = compute(\"" + (now ? "edited" : "original") + "\", " +
            std::to_string(file * 1000 + line) + "); // line " + std::to_string(line) + "\n";
  }
  return text;
}

double percentile(std::vector<double> values, double at) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(at * static_cast<double>(values.size() - 1) + 0.5)];
}

double load_now() {
  double one = -1;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Timestamps every answer the shell hands the page while a measure runs.
const std::string install_log = R"js(
  if (!window.__qvChanges) {
    const bench = { log: null };
    const page = window.__QUORVANE_IPC__;
    window.__QUORVANE_IPC__ = {
      deliver(m) {
        if (bench.log && m && m.kind === "answer") bench.log.push(performance.now());
        if (page) page.deliver(m);
      },
    };
    window.__qvChanges = bench;
  }
  return true;
)js";

// Back to a fresh page: the panel closed, another page, the workspace again,
// its tree listed and the page idle for a moment.
const std::string leave = R"js(
  const hide = document.querySelector(".bottom-actions button[aria-label^='Hide panel']");
  if (hide) hide.click();
  document.querySelector(".sidebar button[aria-label='Usage']").click();
  return true;
)js";
const std::string back = R"js(
  document.querySelector(".sidebar button[aria-label='Workspace']").click();
  return true;
)js";
const std::string settled = R"js(
  const done = arguments[0];
  setTimeout(() => requestAnimationFrame(() => setTimeout(() => done(true), 0)), 300);
)js";

const std::string click_changes = R"js(
  const [count, last, done] = arguments;  // count: the characters of every row
  const bench = window.__qvChanges;
  const tab = [...document.querySelectorAll(".bottom-tab-list [role=tab]")].find((b) => b.textContent.trim() === "Changes");
  if (!tab || document.querySelector(".diff-view")) return done({ error: "the page was not fresh" });
  // Every line's text is there (the rows' texts end to end) and the last
  // row, the view's deepest last element, shows the last line.
  const whole = () => {
    const view = document.querySelector(".diff-view");
    if (!view) return false;
    let row = view.lastElementChild;
    while (row && row.lastElementChild) row = row.lastElementChild;
    return !!row && row.textContent === last && view.textContent.length === count;
  };
  let found = false;
  const observer = new MutationObserver(() => {
    if (found || !whole()) return;
    found = true;
    observer.disconnect();
    const drawn = performance.now() - t;
    requestAnimationFrame(() => setTimeout(() => {
      const answers = bench.log.map((at) => at - t);
      bench.log = null;
      done({ ms: performance.now() - t, drawn, answered: answers.length ? answers[answers.length - 1] : -1 });
    }, 0));
  });
  observer.observe(document.querySelector(".workspace-shell"), { childList: true, subtree: true, characterData: true });
  bench.log = [];
  const t = performance.now();
  tab.click();
)js";

const std::string plain_pre = R"js(
  const [text, done] = arguments;
  const panel = document.querySelector(".workspace-bottom").getBoundingClientRect();
  const box = document.createElement("div");
  Object.assign(box.style, { position: "fixed", left: panel.left + "px", top: Math.max(0, panel.top - 210) + "px",
                             width: panel.width + "px", height: "210px", overflow: "auto", zIndex: 10 });
  const t = performance.now();
  const pre = document.createElement("pre");
  pre.textContent = text;
  box.append(pre);
  document.body.append(box);
  requestAnimationFrame(() => setTimeout(() => {
    const ms = performance.now() - t;
    box.remove();
    done(ms);
  }, 0));
)js";

void BM_changes_tab_vs_git_diff(benchmark::State& state) {
  const char* asked = std::getenv("QUORVANE_BENCH_PAIRS");
  const int pairs = asked ? std::max(1, std::atoi(asked)) : 15;

  quorvane_test::GitRepo repo;
  for (int f = 0; f < files; ++f) repo.write("src/module" + std::to_string(f) + ".ts", source(f, false));
  repo.commit_all("first");
  for (int f = 0; f < files; ++f) repo.write("src/module" + std::to_string(f) + ".ts", source(f, true));
  const auto git_diff = [&] {
    const auto started = Clock::now();
    auto done = repo.try_git({"diff", "HEAD"});
    return std::pair{done.status == 0 ? ms_since(started) : -1.0, std::move(done.out)};
  };
  const auto text = git_diff().second;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  if (lines.size() != diff_lines)
    return state.SkipWithError(("the diff has " + std::to_string(lines.size()) + " lines").c_str());
  // As the view shows them: an empty line as a space.
  std::size_t shown_chars = 0;
  for (const auto& line : lines) shown_chars += line.empty() ? 1 : line.size();
  const std::string last = lines.back().empty() ? " " : lines.back();

  workbench::Workbench app(QUORVANE_TEST_APP);
  workbench::remember_settings(app, {{"onboarding", true}});
  workbench::remember_workspace(app, repo.root);
  auto& session = app.open();
  session.set_window_size(1440, 940);
  if (!wait_for(session, "return !!document.querySelector(\".tree-row[title='src']\");", 30))
    return state.SkipWithError("the workspace did not open");
  session.execute(install_log);

  const auto fresh = [&] {
    session.execute(leave);
    if (!wait_for(session, "return !document.querySelector('.workspace-shell');", 20)) return false;
    session.execute(back);
    if (!wait_for(session, "return !!document.querySelector(\".tree-row[title='src']\");", 20)) return false;
    return session.execute_async(settled) == true;
  };
  const auto ours = [&] {
    const auto got = session.execute_async(click_changes, json::array({shown_chars, last}));
    if (got.is_object() && got.contains("ms")) return got;
    return json{{"error", got.is_object() && got.contains("error") ? got["error"] : json(got.dump())}};
  };
  const auto floor = [&] {
    const auto [git_ms, out] = git_diff();
    const auto pre = session.execute_async(plain_pre, json::array({text}));
    return std::pair{git_ms, pre.is_number() && out == text ? pre.get<double>() : -1.0};
  };

  const double load_before = load_now();
  std::vector<double> mine, theirs, ratios, gits, pres, answered, drawn;
  for (auto _ : state) {
    for (int pair = 0; pair < pairs; ++pair) {
      if (!fresh()) return state.SkipWithError("the workspace page did not come back");
      json a;
      std::pair<double, double> b;
      if (pair % 2 == 0) {
        b = floor();
        a = ours();
      } else {
        a = ours();
        b = floor();
      }
      if (!a.contains("ms")) return state.SkipWithError(("the Changes tab: " + a.dump()).c_str());
      if (b.first < 0 || b.second < 0) return state.SkipWithError("the floor failed");
      const double ms = a["ms"].get<double>();
      mine.push_back(ms);
      theirs.push_back(b.first + b.second);
      gits.push_back(b.first);
      pres.push_back(b.second);
      ratios.push_back(ms / (b.first + b.second));
      answered.push_back(a["answered"].get<double>());
      drawn.push_back(a["drawn"].get<double>());
    }
    state.SetIterationTime(percentile(mine, 0.5) / 1000);
  }
  state.counters["ours_ms"] = percentile(mine, 0.5);
  state.counters["ours_low"] = percentile(mine, 0.0);
  state.counters["ours_high"] = percentile(mine, 1.0);
  state.counters["floor_ms"] = percentile(theirs, 0.5);
  state.counters["floor_low"] = percentile(theirs, 0.0);
  state.counters["floor_high"] = percentile(theirs, 1.0);
  state.counters["git_ms"] = percentile(gits, 0.5);
  state.counters["pre_ms"] = percentile(pres, 0.5);
  state.counters["ratio"] = percentile(ratios, 0.5);
  state.counters["ratio_low"] = percentile(ratios, 0.0);
  state.counters["ratio_high"] = percentile(ratios, 1.0);
  state.counters["answered_ms"] = percentile(answered, 0.5);
  state.counters["drawn_ms"] = percentile(drawn, 0.5);
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = load_now();
}
BENCHMARK(BM_changes_tab_vs_git_diff)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
