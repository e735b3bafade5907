// A cloud workspace of 100,000 tree entries opened in the product's real
// window against the loopback GitHub: the tree reply is under the 16 MiB cap
// the native read takes, so the product takes it whole, and the page's own
// work on it (the index of the tree, the first listing, the rows) is in the
// figure. Run by hand inside a display and a private keyring, like the
// end-to-end tests:
//
//   cmake --build --preset dev -j5 --target cloud_window_bench
//   tests/support/with-keyring xvfb-run -a -s "-screen 0 1600x1200x24" build/bench/cloud_window_bench
//
// BM_cloud_tree_open/<entries>: timed in the page from the click on "Open in cloud"
// to the frame after the first rows of the tree are in the document
// (`open_ms`). Beside it the floor doing the same reading and no more
// (`floor_ms`): the page posts cloud_read of the same tree to the shell, as
// its bridge does, and the call ends when the answer is a value in the page
// (the native read of the reply and the engine's reading of the answer).
// Each repetition is a fresh window and HOME, the floor taken before ours in
// odd repetitions and after in even ones. `ratio` is open_ms / floor_ms
// (goal 1.5 at most). `peak_mb`, `floor_peak_mb`: the web process's peak
// resident set above its level right before the click (or the post), and
// `peak_per_reply` the first over the reply's size (goal 3 at most). With
// 100 entries the figure is the page's own cost of showing a workspace,
// whatever its tree: the difference of the two `open_ms` is the tree's.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_sha.hpp"
#include "support/github_fakes.hpp"
#include "support/subprocess.hpp"
#include "support/webdriver.hpp"
#include "support/workbench.hpp"

namespace {

using nlohmann::json;
using quorvane_test::FakeReply;
using quorvane_test::FakeRequest;
using quorvane_test::webdriver::Session;
using quorvane_test::webdriver::wait_for;
using namespace quorvane_test::workbench;

const std::string app_binary = QUORVANE_TEST_APP;
constexpr const char* repo = "octo/monorepo";
constexpr const char* user_token = "ghu_cloud0bench0token";

const std::string& commit_id() {
  static const std::string id = fake_sha(0);
  return id;
}

// GitHub's recursive listing of `entries` entries: a folder's entry before
// what it holds, 19 files in each of 20 parts of a module, a few files at the
// top.
const std::string& tree_reply(std::size_t entries) {
  static std::map<std::size_t, std::string> made;
  auto& body = made[entries];
  if (body.empty())
    body = [entries] {
      std::string out = R"({"sha":")" + commit_id() + R"(","tree":[)";
      std::size_t count = 0;
      const auto add = [&](const std::string& path, bool folder) {
        if (count) out += ',';
        const std::string sha = fake_sha(++count);
        if (folder) {
          out += R"({"path":")" + path + R"(","mode":"040000","type":"tree","sha":")" + sha + R"("})";
        } else {
          out += R"({"path":")" + path + R"(","mode":"100644","type":"blob","sha":")" + sha + R"(","size":)" +
                 std::to_string(1000 + count % 5000) + "}";
        }
      };
      for (const char* top : {"README.md", "LICENSE", "package.json", "tsconfig.json"}) add(top, false);
      add("packages", true);
      for (std::size_t module = 0; count < entries; ++module) {
        const std::string folder = "packages/module-" + std::to_string(module);
        add(folder, true);
        for (std::size_t part = 0; part < 20 && count < entries; ++part) {
          const std::string sub = folder + "/src/part-" + std::to_string(part);
          if (part == 0) add(folder + "/src", true);
          add(sub, true);
          for (std::size_t file = 0; file < 19 && count < entries; ++file) {
            add(sub + "/file-" + std::to_string(file) + ".ts", false);
          }
        }
      }
      out += R"(],"truncated":false})";
      return out;
    }();
  return body;
}

FakeReply counted(int status, const std::string& body) {
  auto reply = FakeReply::text(status, body, "application/json");
  reply.headers.emplace_back("x-ratelimit-remaining", "4999");
  return reply;
}

void serve_repository(quorvane_test::GithubFakes& github, std::size_t entries) {
  const std::string base = std::string("/repos/") + repo;
  github.rest.route("GET", base, [](const FakeRequest&) {
    return counted(200, json{{"full_name", repo},
                             {"id", 91},
                             {"private", false},
                             {"default_branch", "main"},
                             {"permissions", {{"push", true}}}}
                            .dump());
  });
  github.rest.route_prefix("GET", base + "/git/ref/heads/", [base](const FakeRequest& request) {
    if (request.path.substr(base.size() + 15) != "main") return counted(404, R"({"message":"Not Found"})");
    return counted(200,
                   json{{"ref", "refs/heads/main"}, {"object", {{"sha", commit_id()}, {"type", "commit"}}}}.dump());
  });
  // Made here, before the fake's thread reads it.
  const std::string& body = tree_reply(entries);
  github.rest.route_prefix("GET", base + "/git/trees/", [base, &body](const FakeRequest& request) {
    if (request.path.substr(base.size() + 11).rfind(commit_id(), 0) != 0) {
      return counted(404, R"({"message":"Not Found"})");
    }
    return counted(200, body);
  });
}

// The web processes under this one (the driver's application's).
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  for (const pid_t pid : quorvane_test::live_descendants(getpid())) {
    if (quorvane_test::process_name(pid).starts_with("WebKitWebProces")) found.push_back(pid);
  }
  return found;
}

double status_mb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // "VmHWM:    123456 kB"
    if (line.starts_with(field + ":")) return std::stod(line.substr(line.find_first_of("0123456789"))) * 1024 / 1e6;
  }
  return 0;
}

// The peak resident set starts again from the current one; answers that level.
double reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  return status_mb(pid, "VmRSS");
}

// A receiver in front of the page's own that settles the floor's call
// (numbered from 1e9, past the page's), and the probe of the click and the
// rows.
const std::string install = R"js(
  if (!window.__qvCloud) {
    const probe = { waiters: new Map(), generation: null, nextId: 1e9, clicked: 0, painted: 0 };
    const page = window.__QUORVANE_IPC__;
    window.__QUORVANE_IPC__ = {
      deliver(m) {
        if (m && m.kind === "answer" && m.id < 1e9 && typeof m.generation === "string") probe.generation = m.generation;
        if (m && (m.kind === "answer" || m.kind === "part") && probe.waiters.has(m.id)) {
          if (m.kind === "part") return;
          const done = probe.waiters.get(m.id);
          probe.waiters.delete(m.id);
          done(m);
          return;
        }
        if (page) page.deliver(m);
      },
    };
    probe.read = (args) => new Promise((resolve) => {
      const id = ++probe.nextId;
      const t = performance.now();
      probe.waiters.set(id, (m) => resolve({ ms: performance.now() - t, ok: m.ok, entries: m.ok ? m.value?.entries?.length : m.error }));
      window.webkit.messageHandlers.quorvane.postMessage(JSON.stringify({ id, cmd: "cloud_read", args, generation: probe.generation }));
    });
    document.addEventListener("click", (e) => {
      if (e.target instanceof Element && e.target.closest("button")?.textContent.trim() === "Open in cloud") {
        probe.clicked = performance.now();
        const seen = () => {
          if (!document.querySelector(".tree-row")) return false;
          requestAnimationFrame(() => requestAnimationFrame(() => { probe.painted = performance.now(); }));
          return true;
        };
        const watch = new MutationObserver(() => { if (seen()) watch.disconnect(); });
        watch.observe(document.body, { childList: true, subtree: true });
      }
    }, true);
    window.__qvCloud = probe;
  }
  return true;
)js";

struct Figures {
  double ms = 0;
  double peak_mb = 0;
};

// The floor: cloud_read of the same tree posted from the page.
bool floor_read(Session& session, Figures& out) {
  const auto pids = web_processes();
  if (pids.size() != 1) return false;
  const double level = reset_peak(pids[0]);
  session.execute(
      R"js(
        const probe = window.__qvCloud;
        probe.floor = null;
        probe.read({ repo: arguments[0], kind: "tree", id: arguments[1] }).then((r) => { probe.floor = r; });
        return true;
      )js",
      json::array({repo, commit_id()}));
  const bool answered = wait_for(session, "return !!window.__qvCloud.floor;", 120);
  const auto floor = session.execute("return window.__qvCloud.floor;");
  if (!answered || floor["ok"] != true) {
    std::fprintf(stderr, "the floor's read: %s\n", floor.dump().c_str());
    return false;
  }
  out.ms = floor["ms"].get<double>();
  out.peak_mb = status_mb(pids[0], "VmHWM") - level;
  return true;
}

bool product_open(Session& session, Figures& out) {
  session.click(session.find(".sidebar button[aria-label='Repositories']"));
  if (!wait_for(session, "return !!document.querySelector('.repo-row');", 30)) return false;
  session.click(session.find(".repo-row"));
  if (!wait_for(
          session,
          "return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Open in cloud' && !b.disabled);",
          30)) {
    return false;
  }
  const auto pids = web_processes();
  if (pids.size() != 1) return false;
  const double level = reset_peak(pids[0]);
  if (!click_text(session, "button", "Open in cloud")) return false;
  if (!wait_for(session, "return window.__qvCloud.painted > 0;", 120)) return false;
  out.ms = session.execute("return window.__qvCloud.painted - window.__qvCloud.clicked;").get<double>();
  out.peak_mb = status_mb(pids[0], "VmHWM") - level;
  return true;
}

void BM_cloud_tree_open(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  SignedIn signed_in(user_token);
  if (!signed_in.stored) return state.SkipWithError("the session's keyring took no token");
  int repetition = 0;
  for (auto _ : state) {
    quorvane_test::GithubFakes github;
    github.change([](quorvane_test::FakeGithub& gh) {
      gh.installations = {{7, json::array({quorvane_test::GithubFakes::repository(repo, 91)})}};
    });
    serve_repository(github, entries);
    Workbench app(app_binary);
    remember_settings(app, {{"githubServiceUrl", github.service_url()}});
    for (const auto* fake : {&github.rest, &github.web, &github.service}) app.serve(*fake);
    auto& session = app.open();
    session.execute(install);
    // A call of the page's own names its page load.
    session.click(session.find(".sidebar button[aria-label='Usage']"));
    if (!wait_for(session, "return typeof window.__qvCloud.generation === 'string';", 30)) {
      return state.SkipWithError("the page made no call");
    }
    Figures ours, floor;
    const bool floor_first = repetition++ % 2 == 0;
    if (floor_first && !floor_read(session, floor)) return state.SkipWithError("the floor's read failed");
    if (!product_open(session, ours)) {
      return state.SkipWithError(
          ("the workspace did not open: " + session.execute("return document.body.innerText;").dump()).c_str());
    }
    if (!floor_first && !floor_read(session, floor)) return state.SkipWithError("the floor's read failed");
    state.SetIterationTime(ours.ms / 1000);
    state.counters["open_ms"] = ours.ms;
    state.counters["floor_ms"] = floor.ms;
    state.counters["ratio"] = ours.ms / floor.ms;
    state.counters["peak_mb"] = ours.peak_mb;
    state.counters["floor_peak_mb"] = floor.peak_mb;
    state.counters["reply_mb"] = static_cast<double>(tree_reply(entries).size()) / 1e6;
    state.counters["peak_per_reply"] = ours.peak_mb * 1e6 / static_cast<double>(tree_reply(entries).size());
    session.close_window_and_wait();
  }
}
BENCHMARK(BM_cloud_tree_open)
    ->Arg(100)
    ->Arg(100'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(6)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });

}  // namespace
