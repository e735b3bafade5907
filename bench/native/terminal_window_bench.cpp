// A flood of terminal output through the product's real window (the test
// executable, driven by WebKitWebDriver under a throw-away HOME): a command
// typed into a shell of the terminal view, timed inside the page from the
// first output after it until its end marker is on screen, against the same
// command in a plain pseudo-terminal read by a bare loop (the floor), each
// repetition its floor right before its own. Meanwhile the page asks the
// shell a cheap command again and again (its round trip while the emulator
// is busy), a timer in the page measures how long its main thread stays
// busy at a stretch (what the round trip's tail is made of), and the web
// process's resident memory is sampled.
//   CatFile50MB:  `cat` of a 50 MB file of text lines;
//   Yes50MB:      `yes | head -c 52428800`;
// and two that no cut can shorten, which the shell hands on in its wide
// window:
//   AltCat10MB:   10 MB of the file's lines on the alternate screen;
//   Wrapped20MB:  one line of 20 MB.
// The round trip's floor is the bare emulator page of
// bench/scripts/terminal_probe fed what this page gets (the `characters`
// counter) over the flood's time, handed on as the product does; the shell
// cuts most of a `cat` before the page, so for CatFile50MB that is about
//   impl=x6dom&data=cat&mb=5&rate=3.5&jump=1&fresh=1&chunk=65536&window=131072&step=32768&pause=16
// and for Yes50MB (the page does its own cutting, so all of it)
//   impl=x6dom&data=yes&mb=78&rate=5&jump=1&fresh=1&chunk=65536&window=131072&step=32768&pause=16
// with its busy p99 beside this round trip's p99.
// Figures of past runs, for comparing a change with: the page got about 7 M
// of the 52 M characters of CatFile50MB with the window of 128 Ki (33 M with
// one of 2 Mi); a command's round trip during Yes50MB had a p99 of 12 ms with
// the 16 ms pause after a flood's text (about 21 with texts back to back),
// during CatFile50MB about 20 (26); Wrapped20MB took 2.8–3.2 s with the
// narrow window alone and 1.0–1.5 s with the wide one; the web process
// reached 570 MB under CatFile50MB with the engine sizing its heap for a
// machine of 16 GiB, 365 MB sized for 8 GiB.
// Needs a display and a session bus: run it inside
// `tests/support/with-keyring xvfb-run -a ...`. QUORVANE_BENCH_APP names
// another build's test executable (an older commit's, for its figures beside
// these), so both run from this one benchmark.

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/pty.hpp"
#include "support/temp_dir.hpp"
#include "support/workbench.hpp"

using nlohmann::json;
namespace fs = std::filesystem;
namespace pty = quorvane_lib::platform::pty;
namespace workbench = quorvane_test::workbench;

namespace {

constexpr std::size_t flood_bytes = 52'428'800;

// The floor: the command in a plain pseudo-terminal of the view's size,
// read to its end by a bare loop; its milliseconds.
double plain_pty_ms(const std::string& command, const fs::path& directory) {
  const auto start = std::chrono::steady_clock::now();
  pty::Launch launch{.program = "/bin/sh",
                     .argv = {"/bin/sh", "-c", command},
                     .env = {"PATH=/usr/bin:/bin"},
                     .directory = directory.string()};
  auto started = pty::start(launch, {.rows = 24, .cols = 80});
  if (!started) return -1;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(started->master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(started->master);
  ::waitpid(started->pid, nullptr, 0);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The parent of a process, from its /proc entry; 0 when it is gone.
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// The resident kilobytes of the web processes that descend from this one
// (the driver starts the app, the app its web process).
long web_process_kb() {
  long kb = 0;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    std::getline(comm, command);
    if (command.rfind("WebKitWebProces", 0) != 0) continue;
    pid_t up = std::stoi(name);
    while (up > 1 && up != self) up = parent_of(up);
    if (up != self) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) kb += std::stol(line.substr(6));
    }
  }
  return kb;
}

// Times the flood in the page: from the first output once armed to the
// frame whose rows show the marker; meanwhile `workspace_current` goes
// round, one call after the other.
const std::string install = R"js(
  if (!window.__qvFlood) {
    const flood = { armed: false, start: 0, end: 0, characters: 0, trips: [], errors: [],
                    waiters: new Map(), generation: null, nextId: 1e9 };
    window.addEventListener("error", (e) => flood.errors.push(String(e.message)));
    const page = window.__QUORVANE_IPC__;
    window.__QUORVANE_IPC__ = {
      deliver(m) {
        if (m && m.kind === "answer" && m.id < 1e9 && typeof m.generation === "string") flood.generation = m.generation;
        if (m && m.kind === "answer" && flood.waiters.has(m.id)) {
          flood.waiters.get(m.id)(m);
          flood.waiters.delete(m.id);
        }
        if (flood.armed && m && m.kind === "event" && m.event === "terminal-output") {
          if (!flood.start) flood.start = performance.now();
          flood.characters += m.payload.data.length;
        }
        page.deliver(m);
      },
    };
    flood.call = (cmd, args) => new Promise((resolve) => {
      const id = ++flood.nextId;
      flood.waiters.set(id, resolve);
      window.webkit.messageHandlers.quorvane.postMessage(JSON.stringify({ id, cmd, args, generation: flood.generation }));
    });
    flood.arm = (marker) => {
      Object.assign(flood, { armed: true, start: 0, end: 0, characters: 0, trips: [], turns: [] });
      const rows = document.querySelector(".terminal-container .xterm-rows");
      const seen = () => [...rows.children].some((row) => row.textContent.trim() === marker);
      const watch = () => {
        if (seen()) {
          flood.end = performance.now();
          flood.armed = false;
        } else {
          requestAnimationFrame(watch);
        }
      };
      requestAnimationFrame(watch);
      // A timer set again each time it fires: the time between two firings
      // is the longest the page's main thread was busy in between, which is
      // what a command's answer waits for.
      let turn = 0;
      const beat = () => {
        const now = performance.now();
        if (flood.start) flood.turns.push(now - turn);
        turn = now;
        if (flood.armed) setTimeout(beat, 0);
      };
      beat();
      (async () => {
        while (!flood.start) await new Promise((r) => setTimeout(r, 1));
        while (flood.armed) {
          const t = performance.now();
          await flood.call("workspace_current", {});
          flood.trips.push(performance.now() - t);
        }
      })();
      return true;
    };
    window.__qvFlood = flood;
  }
  return true;
)js";

std::string app_binary() {
  const char* other = std::getenv("QUORVANE_BENCH_APP");
  return other && *other ? other : QUORVANE_TEST_APP;
}

struct Window {
  quorvane_test::TempDir files;
  workbench::Workbench app{app_binary()};
  quorvane_test::webdriver::Session* session = nullptr;
  bool ready = false;
  Window() {
    const auto project = app.home() / "project";
    fs::create_directories(project);
    workbench::remember_workspace(app, project);
    {
      // Text lines of varied length, as a log or a source tree would be.
      std::ofstream out(files / "50mb.txt", std::ios::binary);
      std::size_t written = 0;
      for (std::size_t i = 0; written < flood_bytes; ++i) {
        std::string line = "line " + std::to_string(i) + ": " + std::string(10 + i % 90, "abcdefghij"[i % 10]) + "\n";
        out << line;
        written += line.size();
      }
    }
    session = &app.open();
    session->execute(install);
    ready = workbench::start_shell(*session) &&
            quorvane_test::webdriver::wait_for(*session, "return typeof window.__qvFlood.generation === 'string';");
  }
};

Window& window() {
  static Window w;
  return w;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

void flood(benchmark::State& state, const std::string& command) {
  auto& w = window();
  if (!w.ready) return state.SkipWithError("the shell did not start in the window");
  auto& session = *w.session;
  // Counted across repetitions, each of which calls this anew: a marker
  // used twice would be found on the screen of the round before.
  static int round = 0;
  for (auto _ : state) {
    const double floor = plain_pty_ms(command, w.files.path());
    const std::string marker = "flood-end-" + std::to_string(round++);
    session.execute("return window.__qvFlood.arm(arguments[0]);", json::array({marker}));
    std::atomic<bool> sampling{true};
    long peak_kb = 0;
    std::thread sampler([&] {
      while (sampling) {
        peak_kb = std::max(peak_kb, web_process_kb());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    // The marker is split in the typed line, so only the command's own
    // output shows it whole.
    workbench::type_line(session, command + "; echo " + marker.substr(0, 5) + "\"\"" + marker.substr(5));
    const bool ended = quorvane_test::webdriver::wait_for(session, "return window.__qvFlood.end > 0;", 600);
    sampling = false;
    sampler.join();
    const auto result = session.execute(
        "const f = window.__qvFlood; return { ms: f.end - f.start, characters: f.characters, trips: f.trips, "
        "turns: f.turns, errors: f.errors };");
    if (!ended) return state.SkipWithError(("the end marker never showed: " + result.dump()).c_str());
    if (!result["errors"].empty()) return state.SkipWithError(("the page failed: " + result["errors"].dump()).c_str());
    const double ms = result["ms"].get<double>();
    state.SetIterationTime(ms / 1000);
    const auto trips = result["trips"].get<std::vector<double>>();
    state.counters["floor_ms"] = floor;
    state.counters["ratio"] = ms / floor;
    state.counters["web_peak_mb"] = static_cast<double>(peak_kb) / 1024;
    state.counters["trip_p50_ms"] = percentile(trips, 0.50);
    state.counters["trip_p99_ms"] = percentile(trips, 0.99);
    state.counters["trips"] = static_cast<double>(trips.size());
    const auto turns = result["turns"].get<std::vector<double>>();
    state.counters["busy_p99_ms"] = percentile(turns, 0.99);
    state.counters["busy_max_ms"] = percentile(turns, 1.0);
    state.counters["characters"] = result["characters"].get<double>();
  }
}

void CatFile50MB(benchmark::State& state) { flood(state, "cat " + (window().files / "50mb.txt").string()); }
void Yes50MB(benchmark::State& state) { flood(state, "yes | head -c " + std::to_string(flood_bytes)); }
void AltCat10MB(benchmark::State& state) {
  flood(state, "printf '\\033[?1049h'; head -c 10485760 " + (window().files / "50mb.txt").string() +
                   "; printf '\\033[?1049l'");
}
// The marker on a line of its own, after the line.
void Wrapped20MB(benchmark::State& state) { flood(state, "head -c 20000000 /dev/zero | tr '\\0' y; echo"); }

// Each floor taken right before its own figure. Five pairs or more, as
// `--benchmark_repetitions=5`; one repetition a run when two builds take
// turns.
BENCHMARK(CatFile50MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Yes50MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(AltCat10MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Wrapped20MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
