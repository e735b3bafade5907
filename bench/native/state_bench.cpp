// Conversation saves and the session listing on a real state database, timed
// on the calling thread (the UI thread in the product).
// Goals: an 8 MB save within 50 ms; a listing of 200 × 200 KB within 100 ms.

#include <benchmark/benchmark.h>

#include <random>
#include <stdexcept>
#include <string>

#include "state/json_text.hpp"
#include "state/native.hpp"
#include "state/sessions.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
namespace state = quorvane_lib::state;

namespace {

// A conversation of about `bytes` of compact text, shaped like the front
// end's records: many messages of prose and code with the usual escapes.
json conversation(const std::string& id, std::size_t bytes) {
  static const std::string prose =
      "Here is the change to `main.c`: the loop now checks the bound before it reads, so the \"off by one\" read "
      "at the end of the buffer is gone. ünïcode and € survive too.\n\n```c\nfor (size_t i = 0; i < n; ++i) {\n"
      "\tsum += data[i];\n}\n```\n";
  json record = {{"id", id},
                 {"title", "Fix the bounds check"},
                 {"kind", "code"},
                 {"updated", 1712345678901},
                 {"workspace", "/home/user/project"},
                 {"status", "done"},
                 {"agents", json::array()},
                 {"events", json::array()},
                 {"messages", json::array()}};
  std::size_t size = record.dump().size();
  int n = 0;
  while (size < bytes) {
    std::string content;
    while (content.size() < 4000) content += prose;
    json message = {{"id", "m" + std::to_string(n++)}, {"role", n % 2 ? "user" : "assistant"}, {"content", content}};
    size += message.dump().size() + 1;
    record["messages"].push_back(std::move(message));
  }
  return record;
}

struct Fixture {
  quorvane_test::TempDir dir;
  std::shared_ptr<state::Native> native;
  Fixture() {
    auto n = state::Native::create(dir / "data");
    if (!n) throw std::runtime_error(n.error());
    native = *n;
  }
};

void SessionSave(benchmark::State& run) {
  Fixture f;
  const json record = conversation("big", static_cast<std::size_t>(run.range(0)));
  std::int64_t t = 1;
  for (auto _ : run) {
    auto saved = state::session_save(*f.native, record, t++);
    if (!saved) run.SkipWithError(saved.error().c_str());
  }
  run.SetBytesProcessed(static_cast<std::int64_t>(run.iterations()) * run.range(0));
}
BENCHMARK(SessionSave)->Arg(1'000'000)->Arg(7'990'000)->Unit(benchmark::kMillisecond);

void SessionsList(benchmark::State& run) {
  Fixture f;
  for (int i = 0; i < 200; ++i) {
    auto saved = state::session_save(*f.native, conversation("s" + std::to_string(i), 200'000), i);
    if (!saved) throw std::runtime_error(saved.error());
  }
  for (auto _ : run) {
    auto listed = state::sessions_list(*f.native);
    if (!listed || listed->size() != 200) run.SkipWithError("listing failed");
    benchmark::DoNotOptimize(listed);
  }
  run.SetBytesProcessed(static_cast<std::int64_t>(run.iterations()) * 200 * 200'000);
}
BENCHMARK(SessionsList)->Unit(benchmark::kMillisecond);

// The two halves of the work on their own: the compact writer and reader.
void SessionText(benchmark::State& run) {
  const json record = conversation("big", static_cast<std::size_t>(run.range(0)));
  const std::string text = state::json_text::write(record);
  for (auto _ : run) {
    if (run.range(1) == 0) {
      benchmark::DoNotOptimize(state::json_text::write(record));
    } else {
      benchmark::DoNotOptimize(state::json_text::read(text));
    }
  }
  run.SetBytesProcessed(static_cast<std::int64_t>(run.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(SessionText)->Args({7'990'000, 0})->Args({7'990'000, 1})->Unit(benchmark::kMillisecond);

}  // namespace
