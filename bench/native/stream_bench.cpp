// The relay of a streamed chat completion: 10,000 events from the loopback
// fake through llm_stream (catalogue check, request, relay, the channel into
// the outbox, the usage row), timed per event and against the curl tool
// reading the same stream from the same fake in the same run.
//
//   stream_bench [--benchmark_*]
//
// BM_relay_10k_events reports `per_event` (seconds per relayed event; the
// goal is 50 µs at most, wall-clock). BM_relay_vs_curl runs our whole
// request and `curl -N` reading the same body in 20 interleaved pairs and
// reports the medians (`ours_ms`, `curl_ms`), the median of the pairs'
// ratios (`ratio`; the goal is 1.5 at most) and their spread (`ratio_low`,
// `ratio_high`).

#include "credentials/secret.hpp"
#include "command/outbox.hpp"
#include "base/runtime.hpp"
#include "providers/stream.hpp"
#include "state/native.hpp"
#include "support/fake_keyring.hpp"
#include "support/https_fake.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace http = quorvane_lib::platform::http;
namespace providers = quorvane_lib::providers;

namespace {

constexpr std::size_t events = 10'000;
const std::string model = "openai/gpt-oss-20b:free";

// One event as the services send them: a content delta of a few characters.
std::string event_line(std::size_t i) {
  return "data: {\"id\":\"gen-1748\",\"object\":\"chat.completion.chunk\",\"created\":1748000000,\"model\":\"" + model +
         "\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"tok" + std::to_string(i % 100) +
         " \"},\"finish_reason\":null}]}\n\n";
}

struct Bench {
  quorvane_test::TempDir dir;
  quorvane_test::HttpsFake fake{"openrouter.ai"};
  quorvane_test::FakeKeyring keyring;
  quorvane_lib::credentials::SecretStore store{keyring.backend()};
  std::shared_ptr<quorvane_lib::state::Native> native;
  quorvane_lib::base::Runtime runtime{2, 2};
  std::string body_size;

  Bench() {
    fake.route("GET", "/api/v1/models",
               quorvane_test::FakeReply::text(
                   200, R"({"data":[{"id":")" + model + R"(","pricing":{"prompt":"0","completion":"0"}}]})",
                   "application/json"));
    quorvane_test::FakeReply stream;
    stream.headers.emplace_back("Content-Type", "text/event-stream");
    stream.framing = quorvane_test::FakeFraming::chunked;
    std::string body;
    for (std::size_t i = 0; i < events; ++i) body += event_line(i);
    body += "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":20,\"completion_tokens\":10000}}\n\ndata: [DONE]\n\n";
    body_size = std::to_string(body.size());
    // Pieces of about 16 KB, as a service's stream arrives.
    for (std::size_t at = 0; at < body.size(); at += 16'384) stream.body.push_back({body.substr(at, 16'384)});
    fake.route("POST", "/api/v1/chat/completions", stream);

    quorvane_lib::state::NativeOptions options;
    options.make_client = [client = fake.client_options()] { return http::build_client(client); };
    auto made = quorvane_lib::state::Native::create(dir / "data", std::move(options));
    if (!made) throw std::runtime_error(made.error());
    native = *made;
    keyring.put("org.quorvane.desktop", "openrouter", "sk-or-v1-0123456789abcdef");
    std::ofstream(dir / "ca.pem") << fake.ca_pem();
  }

  // One request to its answer, its messages drained from the outbox;
  // answers the number of channel messages the channel took (the drain joins
  // consecutive ones into runs, so its count says less).
  std::size_t relay() {
    quorvane_lib::command::Outbox outbox;
    auto channel = std::make_shared<quorvane_lib::command::Channel>(outbox, "", 1);
    std::size_t taken = 0;
    providers::EventSink sink = [channel, &taken](quorvane_lib::command::Answer event) {
      const bool sent = channel->send(std::move(event));
      taken += sent ? 1 : 0;
      return sent;
    };
    providers::ChatRequest request{"bench", "openrouter", model,
                                   nlohmann::json::array({{{"role", "user"}, {"content", "Count."}}}), nullptr};
    providers::StreamServices services{*native, store, runtime.blocking()};
    auto answer =
        asio::co_spawn(runtime.executor(), providers::llm_stream(services, std::move(request), sink), asio::use_future)
            .get();
    if (!answer) throw std::runtime_error(answer.error());
    if (outbox.drain().empty()) return 0;
    return taken;
  }

  // The curl tool on the search path.
  static std::string curl_path() {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin";
    while (!dirs.empty()) {
      const auto colon = dirs.find(':');
      const std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / "curl";
      if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
      dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    }
    throw std::runtime_error("the curl tool is not installed");
  }

  void curl() {
    static const std::string tool = curl_path();
    const auto port = std::to_string(fake.port());
    const auto done = quorvane_test::run_process(
        {tool, "-N", "--silent", "--show-error", "--fail", "--http1.1", "--cacert", (dir / "ca.pem").string(),
         "--resolve", "openrouter.ai:" + port + ":127.0.0.1", "-X", "POST", "-H", "Content-Type: application/json",
         "--data", "{}", "-o", "/dev/null", "https://openrouter.ai:" + port + "/api/v1/chat/completions"},
        {});
    if (done.status != 0) throw std::runtime_error("curl failed: " + done.err);
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void BM_relay_10k_events(benchmark::State& state) {
  auto& b = bench();
  std::size_t relayed = 0;
  for (auto _ : state) relayed = b.relay();
  if (relayed != events + 2) state.SkipWithError("not every event was relayed");
  state.counters["per_event"] = benchmark::Counter(
      static_cast<double>(events), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetLabel(b.body_size + " body bytes");
}
BENCHMARK(BM_relay_10k_events)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_relay_vs_curl(benchmark::State& state) {
  auto& b = bench();
  using Clock = std::chrono::steady_clock;
  const auto timed = [](auto&& run) {
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  std::vector<double> ours, theirs, ratios;
  for (auto _ : state) {
    // Paired, the order switched every round, on a machine whose speed drifts.
    double mine = 0, curl = 0;
    if (ours.size() % 2 == 0) {
      mine = timed([&] { b.relay(); });
      curl = timed([&] { b.curl(); });
    } else {
      curl = timed([&] { b.curl(); });
      mine = timed([&] { b.relay(); });
    }
    ours.push_back(mine);
    theirs.push_back(curl);
    ratios.push_back(mine / curl);
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["ours_ms"] = median(ours);
  state.counters["curl_ms"] = median(theirs);
  state.counters["ratio"] = median(ratios);
  state.counters["ratio_low"] = ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_high"] = ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
}
BENCHMARK(BM_relay_vs_curl)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
