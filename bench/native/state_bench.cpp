// Conversation saves and the session listing on a real state database, timed
// on the calling thread (the UI thread in the product), each beside its
// floor: SQLite alone, on a connection with the same settings, running the
// same statement on text written beforehand.
// Goals: an 8 MB save within 25 ms; a listing of 200 × 200 KB within 50 ms.
// Figures of past runs: the listing's 40 MB took 33 ms with its rows read
// on a thread of their own beside the parts handed on, 57 ms one after the
// other; filling a fresh 40 MB buffer took 120 ms of page faults, against
// 2 ms into memory already touched (hence the room mapped in ahead), and in
// the window's process huge pages made the listing's buffers two to five
// times slower to fill.
//
// The log checkpoint that follows a save runs on the blocking pool in the
// product. SessionSave and its floor RawSave time it with the save when
// their `checkpoint` argument is 1 (what a user waits for before the next
// save's write can go through the log it leaves), and leave it between
// iterations, outside the timing, when it is 0; LogCheckpoint times it
// alone. SessionsListParts hands each part to the outbox, as the command
// does, and drains it, so the parts' writing for the page is counted too.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <deque>
#include <functional>
#include <stdexcept>
#include <span>
#include <string>

#include "base/json_text.hpp"
#include "command/outbox.hpp"
#include "state/native.hpp"
#include "state/sessions.hpp"
#include "state/sql.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
namespace base = quorvane_lib::base;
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

// The product's state, with the background pool replaced by a queue that
// the benchmark runs between iterations.
struct Fixture {
  quorvane_test::TempDir dir;
  std::deque<std::function<void()>> background;
  std::shared_ptr<state::Native> native;
  Fixture() {
    auto n = state::Native::create(
        dir / "data", {.post_background = [this](std::function<void()> job) { background.push_back(std::move(job)); }});
    if (!n) throw std::runtime_error(n.error());
    native = *n;
  }
  void run_background() {
    while (!background.empty()) {
      auto job = std::move(background.front());
      background.pop_front();
      job();
    }
  }
};

// SQLite alone: the product's open flags and connection settings, the
// schema and the listing's index, and no checkpoint inside a commit.
struct RawDb {
  quorvane_test::TempDir dir;
  sqlite3* db = nullptr;
  RawDb(int page_size, bool secure_delete) {
    const auto path = dir / "raw.sqlite3";
    constexpr int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) throw std::runtime_error("open");
    exec("PRAGMA page_size=" + std::to_string(page_size) +
         "; PRAGMA synchronous=FULL; PRAGMA secure_delete=" + (secure_delete ? "ON" : "OFF") + ";");
    exec(std::string(state::sql::schema));
    exec(std::string(state::sql::index_sessions_updated));
    exec("PRAGMA wal_autocheckpoint=0");
  }
  ~RawDb() { sqlite3_close_v2(db); }
  void exec(const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db));
    }
  }
  bool save(const std::string& id, std::int64_t updated, const std::string& text) {
    sqlite3_stmt* stmt = nullptr;
    const auto& sql = state::sql::save_session;
    sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 2, updated);
    sqlite3_bind_text64(stmt, 3, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    const bool done = sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_finalize(stmt);
    return done;
  }
};

// Arguments: record size, whether the log checkpoint is timed with it.
void SessionSave(benchmark::State& run) {
  Fixture f;
  const json record = conversation("big", static_cast<std::size_t>(run.range(0)));
  const bool checkpoint = run.range(1) != 0;
  std::int64_t t = 1;
  for (auto _ : run) {
    auto saved = state::session_save(*f.native, record, t++);
    if (!saved) run.SkipWithError(saved.error().c_str());
    if (!checkpoint) run.PauseTiming();
    f.run_background();
    if (!checkpoint) run.ResumeTiming();
  }
  run.SetBytesProcessed(static_cast<std::int64_t>(run.iterations()) * run.range(0));
}
BENCHMARK(SessionSave)
    ->ArgNames({"bytes", "checkpoint"})
    ->Args({1'000'000, 0})
    ->Args({7'990'000, 0})
    ->Args({1'000'000, 1})
    ->Args({7'990'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Floor of SessionSave. Arguments: record size, page size, secure delete,
// whether the log checkpoint is timed with it.
void RawSave(benchmark::State& run) {
  RawDb raw(static_cast<int>(run.range(1)), run.range(2) != 0);
  const std::string text = base::json_text::write(conversation("big", static_cast<std::size_t>(run.range(0))));
  const bool checkpoint = run.range(3) != 0;
  std::int64_t t = 1;
  for (auto _ : run) {
    if (!raw.save("big", t++, text)) run.SkipWithError(sqlite3_errmsg(raw.db));
    if (!checkpoint) run.PauseTiming();
    raw.exec(std::string(state::sql::checkpoint_log));
    if (!checkpoint) run.ResumeTiming();
  }
  run.SetBytesProcessed(static_cast<std::int64_t>(run.iterations()) * run.range(0));
}
BENCHMARK(RawSave)
    ->ArgNames({"bytes", "page", "secure_delete", "checkpoint"})
    ->Args({1'000'000, 65536, 1, 0})
    ->Args({7'990'000, 65536, 1, 0})
    ->Args({7'990'000, 65536, 0, 0})
    ->Args({7'990'000, 4096, 1, 0})
    ->Args({1'000'000, 65536, 1, 1})
    ->Args({7'990'000, 65536, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What a save leaves to the blocking pool: the passive checkpoint of its log.
void LogCheckpoint(benchmark::State& run) {
  Fixture f;
  const json record = conversation("big", 7'990'000);
  std::int64_t t = 1;
  for (auto _ : run) {
    run.PauseTiming();
    if (!state::session_save(*f.native, record, t++)) run.SkipWithError("save failed");
    run.ResumeTiming();
    f.run_background();
  }
}
BENCHMARK(LogCheckpoint)->Unit(benchmark::kMillisecond)->UseRealTime();

// 200 conversations of 200 KB, saved and checkpointed.
void save_listing(Fixture& f) {
  for (int i = 0; i < 200; ++i) {
    auto saved = state::session_save(*f.native, conversation("s" + std::to_string(i), 200'000), i);
    if (!saved) throw std::runtime_error(saved.error());
  }
  f.run_background();
}

void SessionsList(benchmark::State& run) {
  Fixture f;
  save_listing(f);
  for (auto _ : run) {
    auto listed = state::sessions_list(*f.native);
    if (!listed || listed->size() != 200) run.SkipWithError("listing failed");
    benchmark::DoNotOptimize(listed);
  }
  run.SetBytesProcessed(static_cast<std::int64_t>(run.iterations()) * 200 * 200'000);
}
BENCHMARK(SessionsList)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the command answers: the rows' stored texts, each checked, joined.
void SessionsListText(benchmark::State& run) {
  Fixture f;
  save_listing(f);
  for (auto _ : run) {
    auto listed = state::sessions_list_text(*f.native);
    if (!listed || listed->size() < 200 * 200'000) run.SkipWithError("listing failed");
    benchmark::DoNotOptimize(listed);
  }
  run.SetBytesProcessed(static_cast<std::int64_t>(run.iterations()) * 200 * 200'000);
}
BENCHMARK(SessionsListText)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same as the command makes it: in parts, each handed to the outbox as
// soon as it is checked and drained from it (written into its sealed file
// for the page, as the window then takes it), and the answer with the rest.
void SessionsListParts(benchmark::State& run) {
  Fixture f;
  save_listing(f);
  quorvane_lib::command::Outbox outbox;
  outbox.admit("g");
  for (auto _ : run) {
    std::size_t handed = 0;
    auto listed = state::sessions_list_text(*f.native, [&](std::span<const std::string_view> rows) {
      outbox.answer_part("g", 1, rows);
      for (const auto& part : outbox.drain_outgoing()) handed += part.size();
    });
    if (!listed) run.SkipWithError("listing failed");
    outbox.answer("g", 1, quorvane_lib::command::Answer(quorvane_lib::command::WrittenJson(std::move(*listed))));
    for (const auto& answer : outbox.drain_outgoing()) handed += answer.size();
    if (handed < 200 * 200'000) run.SkipWithError("listing failed");
    benchmark::DoNotOptimize(handed);
  }
  run.SetBytesProcessed(static_cast<std::int64_t>(run.iterations()) * 200 * 200'000);
}
BENCHMARK(SessionsListParts)->Unit(benchmark::kMillisecond)->UseRealTime();

// Floor of SessionsList: the same statement, each row's text read in place.
void RawList(benchmark::State& run) {
  RawDb raw(65536, true);
  for (int i = 0; i < 200; ++i) {
    const std::string id = "s" + std::to_string(i);
    if (!raw.save(id, i, base::json_text::write(conversation(id, 200'000)))) throw std::runtime_error("save");
  }
  raw.exec(std::string(state::sql::checkpoint_log));
  const auto& sql = state::sql::list_sessions;
  for (auto _ : run) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw.db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    std::size_t rows = 0, bytes = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, 0));
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0));
      ++rows;
    }
    sqlite3_finalize(stmt);
    if (rows != 200) run.SkipWithError("listing failed");
    benchmark::DoNotOptimize(bytes);
  }
  run.SetBytesProcessed(static_cast<std::int64_t>(run.iterations()) * 200 * 200'000);
}
BENCHMARK(RawList)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parts of the work on their own: the compact writer (0), the reader (1)
// and the listing's check (2).
void SessionText(benchmark::State& run) {
  const json record = conversation("big", static_cast<std::size_t>(run.range(0)));
  const std::string text = base::json_text::write(record);
  for (auto _ : run) {
    if (run.range(1) == 0) {
      benchmark::DoNotOptimize(base::json_text::write(record));
    } else if (run.range(1) == 1) {
      benchmark::DoNotOptimize(base::json_text::read(text));
    } else {
      benchmark::DoNotOptimize(base::json_text::check(text));
    }
  }
  run.SetBytesProcessed(static_cast<std::int64_t>(run.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(SessionText)->Args({7'990'000, 0})->Args({7'990'000, 1})->Args({7'990'000, 2})->Unit(benchmark::kMillisecond);

}  // namespace
