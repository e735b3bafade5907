// The read side of Git against plain Git doing the same work, on
// repositories of 50,000 committed files:
//   - git_repository_state (300 changed, 20 untracked) beside one
//     `git status --porcelain=v2 --branch -z -uall` and `git remote get-url`,
//     which carry the same facts;
//   - the agent's git_diff, through the tool's own entry, beside `git diff HEAD` on that repository, on one
//     with 1,000 changed files, and on one whose 100 changed files all sit in
//     the index's first folder (a pathspec per path grows with the paths
//     there).
// Both sides run Git as processes on a warm index; the product's side runs
// on one runtime made once, as in the program.
//   ./build/bench/git_state_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/runtime.hpp"
#include "git/operation.hpp"
#include "git/repository.hpp"
#include "support/git_repo.hpp"
#include "support/subprocess.hpp"

namespace {

namespace git = quorvane_lib::git;

constexpr std::size_t file_count = 50'000;

std::string name_of(std::size_t i) {
  char name[64];
  std::snprintf(name, sizeof name, "d%03zu/f%05zu.txt", i % 500, i);
  return name;
}

struct Fixture {
  quorvane_test::GitWorkspace ws;
  std::size_t expected_files = 0;

  // `changed` picks which of the committed files change.
  Fixture(const std::function<bool(std::size_t)>& changed, std::size_t untracked) {
    for (std::size_t i = 0; i < file_count; ++i) ws.repo.write(name_of(i), "line\nline two\n");
    ws.repo.commit_all("fifty thousand");
    ws.repo.set_origin("https://github.com/owner/name.git");
    ws.repo.git({"switch", "-q", "-c", "quorvane/bench"});
    for (std::size_t i = 0; i < file_count; ++i) {
      if (!changed(i)) continue;
      ws.repo.write(name_of(i), "line\nchanged\n");
      ++expected_files;
    }
    for (std::size_t i = 0; i < untracked; ++i) ws.repo.write("new/n" + std::to_string(i) + ".txt", "new\n");
    expected_files += untracked;
    // Warm the index's stat data once, as any earlier status would have.
    ws.repo.git({"status", "--porcelain"});
  }
};

Fixture& fixture(const std::string& name) {
  static std::map<std::string, std::unique_ptr<Fixture>> made;
  auto& slot = made[name];
  if (!slot) {
    if (name == "state") {
      slot = std::make_unique<Fixture>([](std::size_t i) { return i % (file_count / 300) == 0; }, 20);
    } else if (name == "thousand") {
      slot = std::make_unique<Fixture>([](std::size_t i) { return i % (file_count / 1000) == 0; }, 0);
    } else {
      // The first folder in the index's order is d000: files 0, 500, 1000, …
      slot = std::make_unique<Fixture>([](std::size_t i) { return i % 500 == 0 && i / 500 < 100; }, 0);
    }
  }
  return *slot;
}

quorvane_lib::base::Runtime& runtime() {
  static auto* made = new quorvane_lib::base::Runtime{2, 1};
  return *made;
}

template <class T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(runtime().executor(), std::move(task), asio::use_future).get();
}

void BM_StateFloor(benchmark::State& state) {
  auto& f = fixture("state");
  for (auto _ : state) {
    auto status = f.ws.repo.try_git({"status", "--porcelain=v2", "--branch", "-z", "-uall"});
    auto remote = f.ws.repo.try_git({"remote", "get-url", "origin"});
    if (status.status != 0 || remote.status != 0) state.SkipWithError("git failed");
    benchmark::DoNotOptimize(status.out);
  }
}
BENCHMARK(BM_StateFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_GitRepositoryState(benchmark::State& state) {
  auto& f = fixture("state");
  const auto setting = f.ws.repo.setting();
  for (auto _ : state) {
    auto answer = run(git::git_repository_state(*f.ws.native, setting));
    if (!answer || (*answer)["files"].size() != f.expected_files) state.SkipWithError("unexpected state");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_GitRepositoryState)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void diff_floor(benchmark::State& state, const std::string& name) {
  auto& f = fixture(name);
  for (auto _ : state) {
    auto done = f.ws.repo.try_git({"diff", "HEAD"});
    if (done.status != 0 || done.out.empty()) state.SkipWithError("git diff failed");
    benchmark::DoNotOptimize(done.out);
  }
}

void product_diff(benchmark::State& state, const std::string& name) {
  auto& f = fixture(name);
  const auto setting = f.ws.repo.setting();
  const git::BotAccess bot_access;
  for (auto _ : state) {
    auto answer = run(git::operation(*f.ws.native, "git_diff", nlohmann::json::object(), bot_access, setting));
    if (!answer || !answer->is_object() || (*answer)["stdout"].get<std::string>().empty()) {
      state.SkipWithError("unexpected diff");
    }
    benchmark::DoNotOptimize(answer);
  }
}

BENCHMARK_CAPTURE(diff_floor, state_repository, std::string("state"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(product_diff, state_repository, std::string("state"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(diff_floor, thousand_changed, std::string("thousand"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(product_diff, thousand_changed, std::string("thousand"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(diff_floor, first_folder, std::string("first"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(product_diff, first_folder, std::string("first"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

}  // namespace
