// A recursive tree reply of 100,000 entries, as GitHub writes it, turned into
// the cloud workspace's listing: the one-pass read that writes the answer
// text as it goes, and for comparison the general reader's whole document.
// Peak heap counts the reply itself (held before the read, as the HTTP client
// hands it over) plus the most held at once during the read, by this binary's
// own operator new; the goal is a peak under three times the reply's size.

#include "cloud/read.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "fake_sha.hpp"
#include "heap_count.hpp"

namespace {

namespace cloud = quorvane_lib::cloud;

constexpr std::size_t entries = 100'000;

// Folders of 20 files, three levels deep, one in a hundred a protected path.
// GitHub's "url" on every entry would take 100,000 entries past the tree cap,
// a reply the product refuses; without it the reply is about 14 MB.
const std::string& reply() {
  static const std::string body = [] {
    std::string out = R"({"sha":")" + fake_sha(0) + R"(","tree":[)";
    for (std::size_t i = 0; i < entries; ++i) {
      if (i) out += ',';
      const std::string sha = fake_sha(i + 1);
      std::string path = "packages/module-" + std::to_string(i / 400) + "/src/part-" + std::to_string(i / 20 % 20) +
                         "/file-" + std::to_string(i % 20) + (i % 100 == 7 ? ".pem" : ".ts");
      out += R"({"path":")" + path + R"(","mode":"100644","type":"blob","sha":")" + sha + R"(","size":)" +
             std::to_string(1000 + i % 5000) + "}";
    }
    out += R"(],"truncated":false})";
    return out;
  }();
  return body;
}

void report(benchmark::State& state, std::size_t peak) {
  const double body = static_cast<double>(reply().size());
  state.counters["reply_MB"] = body / 1e6;
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["peak_per_reply"] = static_cast<double>(peak) / body;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply().size()));
}

void BM_TreeListingOnePass(benchmark::State& state) {
  if (reply().size() > cloud::tree_cap) return state.SkipWithError("the reply is over the tree cap");
  const cloud::GithubReply base{200, 4000, std::string()};
  std::size_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    cloud::GithubReply r = base;
    r.body = reply();
    const std::size_t held = heap_now.load();
    heap_peak = held;
    state.ResumeTiming();
    auto answer = cloud::read_result(cloud::ReadKind::tree, "o/r", r);
    benchmark::DoNotOptimize(answer);
    state.PauseTiming();
    // The reply was held before the read: it counts in the peak.
    peak = std::max(peak, heap_peak.load() - held + reply().size());
    if (!answer) state.SkipWithError(answer.error().c_str());
    state.ResumeTiming();
  }
  report(state, peak);
}
BENCHMARK(BM_TreeListingOnePass)->Unit(benchmark::kMillisecond);

void BM_TreeAsWholeDocument(benchmark::State& state) {
  std::size_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string body = reply();
    const std::size_t held = heap_now.load();
    heap_peak = held;
    state.ResumeTiming();
    auto value = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(value);
    state.PauseTiming();
    peak = std::max(peak, heap_peak.load() - held + reply().size());
    state.ResumeTiming();
  }
  report(state, peak);
}
BENCHMARK(BM_TreeAsWholeDocument)->Unit(benchmark::kMillisecond);

}  // namespace
