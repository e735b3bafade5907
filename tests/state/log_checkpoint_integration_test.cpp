// Copying the write-ahead log into the database off the saving thread, on a
// real state database, with a background queue the test runs by hand.

#include "state/log_checkpoint.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "state/sessions.hpp"
#include "support/dispatch_harness.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace state = quorvane_lib::state;
using nlohmann::json;

namespace {

class LogCheckpoint : public ::testing::Test {
 protected:
  quorvane_test::TempDir dir;
  std::deque<std::function<void()>> queue;
  std::shared_ptr<state::Native> native = make();
  std::unique_ptr<quorvane_test::DispatchHarness> h = std::make_unique<quorvane_test::DispatchHarness>(native);

  std::shared_ptr<state::Native> make() {
    auto created = state::Native::create(
        dir / "data", {.post_background = [this](std::function<void()> job) { queue.push_back(std::move(job)); }});
    if (!created) throw std::runtime_error(created.error());
    return *created;
  }

  void run_queue() {
    while (!queue.empty()) {
      auto job = std::move(queue.front());
      queue.pop_front();
      job();
    }
  }

  void save(const std::string& id, std::size_t bytes) {
    auto saved = h->call("session_save", {{"session", {{"id", id}, {"pad", std::string(bytes, 'x')}}}});
    ASSERT_TRUE(saved) << saved.error();
  }

  std::uintmax_t size_of(const std::string& suffix) {
    return fs::file_size(dir / "data" / ("quorvane.sqlite3" + suffix));
  }

  // Frames in the log, and how many of them are in the database file.
  std::pair<std::int64_t, std::int64_t> log_state() {
    auto db = native->db.lock();
    auto stmt = (**db).prepare("PRAGMA wal_checkpoint(PASSIVE)");
    EXPECT_TRUE(stmt->step().value());
    return {stmt->column_int64(1), stmt->column_int64(2)};
  }
};

}  // namespace

TEST_F(LogCheckpoint, SavesLeaveTheCopyToOneQueuedJob) {
  {
    auto db = native->db.lock();
    auto stmt = (**db).prepare("PRAGMA wal_autocheckpoint");
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(stmt->column_int64(0), 0);  // SQLite's own, inside the commit, is off
  }
  run_queue();
  const auto database_before = size_of("");
  for (int i = 0; i < 3; ++i) save("s" + std::to_string(i), 2'000'000);
  // Nothing was copied inside the saves, and one job covers all three.
  EXPECT_EQ(size_of(""), database_before);
  EXPECT_GT(size_of("-wal"), 6'000'000u);
  ASSERT_EQ(queue.size(), 1u);

  run_queue();
  EXPECT_GT(size_of(""), database_before + 6'000'000);
  const auto [frames, copied] = log_state();
  EXPECT_EQ(frames, copied);

  // Any commit queues one, not only a save.
  ASSERT_TRUE(h->call("session_delete", {{"id", "s0"}}));
  EXPECT_EQ(queue.size(), 1u);
}

TEST_F(LogCheckpoint, FrequentSavesKeepTheLogBounded) {
  // The pool runs the job after every second save: the log file never holds
  // more than what two saves write (each writes its new pages and wipes the
  // replaced ones), however many saves there are.
  std::uintmax_t largest = 0;
  for (int i = 0; i < 40; ++i) {
    save("s" + std::to_string(i % 4), 1'000'000);
    EXPECT_LE(queue.size(), 1u);
    if (i % 2 == 1) run_queue();
    largest = std::max(largest, size_of("-wal"));
  }
  EXPECT_LT(largest, 5'000'000u);
  EXPECT_EQ(quorvane_test::DispatchHarness(native).call("sessions_list").value().size(), 4u);
}

TEST_F(LogCheckpoint, AJobThatOutlivesTheStateDoesNothing) {
  save("s", 1000);
  ASSERT_EQ(queue.size(), 1u);
  h.reset();
  native.reset();
  run_queue();
}
