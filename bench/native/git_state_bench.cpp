// git_repository_state on a repository of 50,000 committed files (100 of
// them changed, 20 untracked) against `git status --porcelain` alone on the
// same repository: the state reads the repository's configuration once (the
// guard against its programs), runs detection (two runs), the status, the two
// changed-file lists, the origin and branch queries and the grant read, so
// the ratio shows what the extra runs and the path checks cost.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "git/repository.hpp"
#include "support/git_repo.hpp"
#include "support/subprocess.hpp"

namespace {

constexpr std::size_t file_count = 50'000;

struct Fixture {
  quorvane_test::GitWorkspace ws;
  Fixture() {
    char name[64];
    for (std::size_t i = 0; i < file_count; ++i) {
      std::snprintf(name, sizeof name, "d%03zu/f%05zu.txt", i % 500, i);
      ws.repo.write(name, "line\n");
    }
    ws.repo.commit_all("fifty thousand");
    ws.repo.set_origin("https://github.com/owner/name.git");
    ws.repo.git({"switch", "-q", "-c", "quorvane/bench"});
    for (std::size_t i = 0; i < file_count; i += file_count / 100) {
      std::snprintf(name, sizeof name, "d%03zu/f%05zu.txt", i % 500, i);
      ws.repo.write(name, "changed\n");
    }
    for (std::size_t i = 0; i < 20; ++i) ws.repo.write("new/n" + std::to_string(i) + ".txt", "new\n");
    // Warm the index's stat data once, as any earlier status would have.
    ws.repo.git({"status", "--porcelain"});
  }
};

Fixture& fixture() {
  static auto* f = new Fixture();
  return *f;
}

void BM_GitStatusPorcelain(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto done = f.ws.repo.try_git({"status", "--porcelain"});
    if (done.status != 0) state.SkipWithError("git status failed");
    benchmark::DoNotOptimize(done.out);
  }
}
BENCHMARK(BM_GitStatusPorcelain)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_GitRepositoryState(benchmark::State& state) {
  auto& f = fixture();
  const auto setting = f.ws.repo.setting();
  for (auto _ : state) {
    auto answer = quorvane_test::run_task(quorvane_lib::git::git_repository_state(*f.ws.native, setting));
    if (!answer || (*answer)["files"].size() != 120) state.SkipWithError("unexpected state");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_GitRepositoryState)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
