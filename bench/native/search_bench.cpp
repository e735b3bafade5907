// Code search. Two uses:
//   search_bench [benchmark flags]          the search over a generated
//                                          tree of 10,000 files, 100 hits
//   search_bench --hits ROOT QUERY [--readers=N]
//                                          prints every hit (the 100-hit
//                                          cap lifted) as path NUL line
//                                          ":" text, for the comparison
//                                          with another searcher
//                                          (bench/scripts/search_vs_rg.sh)
// Figures of past runs: the hits' 32 MB block took 150 to 250 ms of faults
// in 4 KiB pages mapped in ahead, 12 to 28 ms in huge pages taken as they
// are first written; room for every file at once cost 4 ms of faults at the
// start, which the chunked lead avoids.

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"
#include "workspace/search.hpp"

namespace fs = std::filesystem;
namespace ws = quorvane_lib::workspace;

namespace {

struct Tree {
  quorvane_test::TempDir dir;
  fs::path root;
  Tree() {
    root = fs::canonical(dir.path());
    for (int f = 0; f < 100; ++f) {
      const fs::path folder = root / "src" / ("m" + std::to_string(f));
      fs::create_directories(folder);
      for (int i = 0; i < 100; ++i) {
        std::ofstream out(folder / ("f" + std::to_string(i) + ".ts"));
        for (int l = 0; l < 60; ++l) out << "export const value" << l << " = compute(" << i << ", " << l << ");\n";
        if (f == 99 && i == 99) out << "const needle = 1;\n";
      }
    }
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

// A rare string: every file is read and searched, one hit at the very end.
void BM_SearchRare(benchmark::State& state) {
  ws::SearchOptions options;
  options.readers = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    const auto hits = ws::search(tree().root, "needle", options).value();
    if (hits.size() != 1) state.SkipWithError("wrong hits");
  }
}
BENCHMARK(BM_SearchRare)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);

// A common string: the first 100 hits come from the first two files.
void BM_SearchCommon(benchmark::State& state) {
  for (auto _ : state) {
    const auto hits = ws::search(tree().root, "compute(", {}).value();
    if (hits.size() != ws::search_hit_limit) state.SkipWithError("wrong hits");
  }
}
BENCHMARK(BM_SearchCommon)->Unit(benchmark::kMicrosecond);

int print_hits(const fs::path& root, std::string_view query, unsigned readers) {
  ws::SearchOptions options;
  options.hit_limit = std::numeric_limits<std::size_t>::max();
  options.readers = readers;
  // Held here: a range over the answer's value alone would outlive it.
  const auto hits = ws::search(root, query, options).value();
  // Written through a small buffer of our own, as a searcher writes its
  // output, not a formatted call or three per hit.
  std::string out;
  out.reserve(1 << 16);
  char number[24];
  for (const ws::SearchHit& h : hits) {
    out.append(h.path);
    out.push_back('\0');
    out.append(number, std::to_chars(number, number + sizeof number, h.line).ptr);
    out.push_back(':');
    out.append(h.text);
    out.push_back('\n');
    if (out.size() >= (1 << 16) - 4096) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string_view(argv[1]) == "--hits") {
    unsigned readers = ws::SearchOptions{}.readers;
    if (argc >= 5 && std::string_view(argv[4]).starts_with("--readers=")) {
      readers = static_cast<unsigned>(std::stoul(argv[4] + 10));
    }
    return print_hits(argv[2], argv[3], readers);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
