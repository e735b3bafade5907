// What undo costs: storing a checkpoint of workspaces of 500, 2,000 and
// 12,000 small files (the last two stop at the 1,500-file limit), restoring
// a full checkpoint (1,500 files, 8 MB), and one edit_file from the tool
// entry to the renamed file, its checkpoint included.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "support/native_state.hpp"
#include "support/temp_dir.hpp"
#include "workspace/checkpoints.hpp"
#include "workspace/files.hpp"
#include "workspace/tools.hpp"

namespace fs = std::filesystem;
namespace ws = quorvane_lib::workspace;
using nlohmann::json;

namespace {

// `files` files of `bytes` bytes each, 100 to a folder.
struct Tree {
  quorvane_test::TempDir dir;
  fs::path root;
  std::shared_ptr<quorvane_lib::state::Native> native;
  Tree(int files, std::size_t bytes) {
    fs::create_directories(dir / "ws");
    root = fs::canonical(dir / "ws");
    native = quorvane_test::fresh_native(dir / "data");
    std::string text;
    for (std::size_t i = 0; text.size() < bytes; ++i) text += "line " + std::to_string(i) + " of some source text\n";
    text.resize(bytes - 1);
    text += '\n';
    for (int i = 0; i < files; ++i) {
      const fs::path folder = root / "src" / ("m" + std::to_string(i / 100));
      fs::create_directories(folder);
      std::ofstream(folder / ("f" + std::to_string(i) + ".ts"), std::ios::binary) << text;
    }
  }
};

Tree& tree(int files, std::size_t bytes) {
  static std::map<std::pair<int, std::size_t>, std::unique_ptr<Tree>> trees;
  auto& t = trees[{files, bytes}];
  if (!t) t = std::make_unique<Tree>(files, bytes);
  return *t;
}

void BM_Checkpoint(benchmark::State& state) {
  Tree& t = tree(static_cast<int>(state.range(0)), 2'000);
  const std::vector<std::string> leading = {"src/m0/f0.ts"};
  for (auto _ : state) {
    auto stored = ws::checkpoint(*t.native, t.root, "Before file edit", leading);
    if (!stored) state.SkipWithError(stored.error().c_str());
  }
}
BENCHMARK(BM_Checkpoint)->Arg(500)->Arg(2'000)->Arg(12'000)->Unit(benchmark::kMillisecond);

void BM_RestoreFullCheckpoint(benchmark::State& state) {
  // 1,500 files of 5,333 bytes: just under the 8,000,000-byte limit.
  Tree& t = tree(1'500, 5'333);
  auto stored = ws::checkpoint(*t.native, t.root, "Checkpoint", {});
  if (!stored || (*stored)["truncated"] != false) {
    state.SkipWithError("the checkpoint is not complete");
    return;
  }
  const json args = {{"id", (*stored)["id"]}};
  for (auto _ : state) {
    auto restored = ws::file_tool(*t.native, t.root, "restore_checkpoint", args);
    if (!restored || (*restored)["restored"] != 1'500) state.SkipWithError("restore failed");
  }
}
BENCHMARK(BM_RestoreFullCheckpoint)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EditFileEndToEnd(benchmark::State& state) {
  // A project of 2,000 files: the checkpoint before the edit holds 1,500.
  Tree& t = tree(2'000, 2'000);
  const std::string path = "src/m3/f300.ts";
  for (auto _ : state) {
    auto file = ws::read(t.root, path);
    const bool forth = file->content.find("line 7 of") != std::string::npos;
    const json args = {{"path", path},
                       {"oldText", forth ? "line 7 of" : "LINE 7 of"},
                       {"newText", forth ? "LINE 7 of" : "line 7 of"},
                       {"expectedHash", file->hash}};
    auto edited = ws::file_tool(*t.native, t.root, "edit_file", args);
    if (!edited) state.SkipWithError(edited.error().c_str());
  }
}
BENCHMARK(BM_EditFileEndToEnd)->Unit(benchmark::kMillisecond);

}  // namespace
