// The workspace walk over a tree of 10,000 files (100 folders of 100, with
// a pruned node_modules beside them), and the path check of one file: the
// costs that checkpoints, code search and every file tool pay.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"
#include "workspace/paths.hpp"
#include "workspace/walk.hpp"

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
      for (int i = 0; i < 100; ++i) std::ofstream(folder / ("f" + std::to_string(i) + ".ts")) << "x";
    }
    fs::create_directories(root / "node_modules/pkg");
    for (int i = 0; i < 1000; ++i) std::ofstream(root / "node_modules/pkg" / std::to_string(i)) << "x";
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_WalkTenThousandFiles(benchmark::State& state) {
  const fs::path& root = tree().root;
  for (auto _ : state) {
    std::size_t files = 0;
    for (const auto& entry : ws::walk(root, ws::checkpoint_skip_names)) {
      benchmark::DoNotOptimize(entry.relative().data());
      ++files;
    }
    if (files != 10'000) state.SkipWithError("wrong file count");
  }
}
BENCHMARK(BM_WalkTenThousandFiles)->Unit(benchmark::kMillisecond);

void BM_SafePathOfANestedFile(benchmark::State& state) {
  const fs::path& root = tree().root;
  for (auto _ : state) benchmark::DoNotOptimize(ws::safe_path(root, "src/m42/f7.ts"));
}
BENCHMARK(BM_SafePathOfANestedFile)->Unit(benchmark::kMicrosecond);

}  // namespace
