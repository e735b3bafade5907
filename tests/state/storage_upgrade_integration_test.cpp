// The state database's storage upgrade on real files: large pages, the
// listing's index, and what a database written by the earlier layout keeps.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "state/native.hpp"
#include "state/sessions.hpp"
#include "state/settings.hpp"
#include "state/sql.hpp"
#include "state/storage_upgrade.hpp"
#include "support/dispatch_harness.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace state = quorvane_lib::state;
using nlohmann::json;
using quorvane_test::TempDir;

namespace {

// A connection of its own, as an outside tool (or the earlier program) has.
class Raw {
 public:
  explicit Raw(const fs::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open " + path.string());
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Raw() { sqlite3_close(db_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  void exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + ": " + sql);
    }
  }

  // Every row of `sql`, each cell as its type and value.
  std::vector<std::string> rows(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + ": " + sql);
    }
    std::vector<std::string> out;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        row += std::to_string(sqlite3_column_type(stmt, c)) + ":";
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        row.append(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
        row += '|';
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + ": " + sql);
    return out;
  }

  std::string text(const std::string& sql) {
    auto all = rows(sql);
    if (all.empty()) return "";
    std::string cell = all.front().substr(all.front().find(':') + 1);
    return cell.substr(0, cell.find('|'));
  }

  void insert_session(const std::string& id, std::int64_t updated, const std::string& data) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, std::string(state::sql::save_session).c_str(), -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, updated);
    sqlite3_bind_text64(stmt, 3, data.data(), data.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    const int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
  }

 private:
  sqlite3* db_ = nullptr;
};

// Everything the program stores, table by table, in a fixed order.
std::vector<std::string> contents(const fs::path& path) {
  Raw raw(path);
  std::vector<std::string> all;
  for (const char* table : {"kv", "sessions", "usage", "checkpoints"}) {
    for (auto& row : raw.rows(std::string("SELECT * FROM ") + table + " ORDER BY 1")) {
      all.push_back(std::string(table) + "|" + row);
    }
  }
  return all;
}

// The listing as the earlier program answered it: the same statement with
// no index to use.
std::vector<std::string> unindexed_order(const fs::path& path) {
  Raw raw(path);
  std::vector<std::string> ids;
  for (auto& row : raw.rows("SELECT id FROM sessions NOT INDEXED ORDER BY updated DESC LIMIT 200")) {
    ids.push_back(row.substr(2, row.size() - 3));
  }
  return ids;
}

// A database as the earlier program left it: small pages, the log, no
// index, and rows in every table. Sessions share their times in clusters,
// so the order among equal times is part of what is compared.
void write_old_database(Raw& raw, int saves, int ids, std::size_t session_bytes) {
  raw.exec("PRAGMA page_size=4096;");
  raw.exec(std::string(state::sql::schema));
  raw.exec(std::string(state::sql::add_truncated));
  raw.exec("INSERT INTO kv(key,value) VALUES('settings','{\"theme\":\"dark\",\"nvidiaModel\":\"m\"}'),"
           "('workspace','/home/user/project'),('github_expiry','0'),"
           "('git_push_grant:/home/user/project','https://github.com/u/r.git')");
  raw.exec("INSERT INTO usage(time,provider,model,input,output,cost,latency,failed) VALUES"
           "(10,'nvidia','m1',3,4,0,50,0),(20,'openrouter','m2',0,0,0,7,1)");
  raw.exec("INSERT INTO checkpoints(id,workspace,label,time,data,truncated) VALUES"
           "('c1','/home/user/project','Before file edit',5,'{\"a.txt\":\"x\"}',0),"
           "('c2','/home/user/project','Manual',6,'{}',1)");
  std::mt19937 random(7);
  for (int i = 0; i < saves; ++i) {
    const std::string id = "s" + std::to_string(static_cast<int>(random() % static_cast<unsigned>(ids)));
    const std::string pad(session_bytes / 2 + random() % (session_bytes / 2 + 1), static_cast<char>('a' + i % 26));
    raw.insert_session(id, 1000 + static_cast<std::int64_t>(random() % 40),
                       json{{"id", id}, {"pad", pad}, {"n", i}}.dump());
  }
  ASSERT_EQ(raw.text("PRAGMA page_size"), "4096");
  ASSERT_EQ(raw.text("PRAGMA journal_mode"), "wal");
}

std::int64_t integer(state::Connection& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt || !stmt->step().value_or(false)) throw std::runtime_error(std::string(sql));
  return stmt->column_int64(0);
}

fs::path database(const TempDir& dir) { return dir / "data" / "quorvane.sqlite3"; }

}  // namespace

TEST(StorageUpgrade, ANewDatabaseStartsWithLargePagesAndTheIndex) {
  TempDir dir;
  auto native = state::Native::create(dir / "data");
  ASSERT_TRUE(native) << native.error();
  Raw raw(database(dir));
  EXPECT_EQ(raw.text("PRAGMA page_size"), "65536");
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.text("PRAGMA user_version"), "2");
  EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE name='sessions_updated'"),
            "CREATE INDEX sessions_updated ON sessions(updated DESC)");
  // The connection's own settings: every commit synced, freed pages wiped.
  auto db = (*native)->db.lock();
  EXPECT_EQ(integer(**db, "PRAGMA synchronous"), 2);
  EXPECT_EQ(integer(**db, "PRAGMA secure_delete"), 1);
}

TEST(StorageUpgrade, AnOldDatabaseIsConvertedOnceWithNothingLost) {
  TempDir dir;
  fs::create_directory(dir / "data");
  {
    Raw raw(database(dir));
    write_old_database(raw, 400, 260, 30'000);
  }
  const auto before = contents(database(dir));
  const auto old_order = unindexed_order(database(dir));
  ASSERT_EQ(old_order.size(), 200u);

  {
    auto native = state::Native::create(dir / "data");
    ASSERT_TRUE(native) << native.error();
    Raw raw(database(dir));
    EXPECT_EQ(raw.text("PRAGMA page_size"), "65536");
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(raw.text("PRAGMA user_version"), "2");
    EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(raw.text("SELECT count(*) FROM sqlite_master WHERE name='sessions_updated'"), "1");
    EXPECT_EQ(raw.text("SELECT count(*) FROM pragma_table_info('checkpoints') WHERE name='truncated'"), "1");
    EXPECT_EQ(contents(database(dir)), before);
    EXPECT_EQ((*native)->settings().value().theme, "dark");
    EXPECT_EQ((*native)->workspace().error(), "Open a workspace first.");  // that folder does not exist here

    // The listing, through the command, in the order the earlier program
    // gave, equal times included; it now reads the index instead of sorting.
    quorvane_test::DispatchHarness h(*native);
    auto listed = h.call("sessions_list");
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> ids;
    for (const auto& s : *listed) ids.push_back(s["id"].get<std::string>());
    EXPECT_EQ(ids, old_order);
    const auto plan = raw.rows("EXPLAIN QUERY PLAN " + std::string(state::sql::list_sessions));
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_TRUE(plan[0].ends_with(":SCAN sessions USING INDEX sessions_updated|")) << plan[0];
  }

  // A second start finds the layout in place and rebuilds nothing: the free
  // pages a deletion leaves would be gone after a rebuild.
  {
    auto native = state::Native::create(dir / "data");
    ASSERT_TRUE(native) << native.error();
    ASSERT_TRUE(state::session_save(**native, {{"id", "long"}, {"pad", std::string(500'000, 'l')}}));
    ASSERT_TRUE(state::session_delete(**native, "long"));
  }
  const auto after_delete = contents(database(dir));
  const auto free_pages = Raw(database(dir)).text("PRAGMA freelist_count");
  ASSERT_NE(free_pages, "0");
  ASSERT_TRUE(state::Native::create(dir / "data"));
  EXPECT_EQ(Raw(database(dir)).text("PRAGMA freelist_count"), free_pages);
  EXPECT_EQ(Raw(database(dir)).text("PRAGMA user_version"), "2");
  EXPECT_EQ(contents(database(dir)), after_delete);
}

TEST(StorageUpgrade, ListingOrderOfEqualTimesIsKeptForNewSaves) {
  TempDir dir;
  auto native = state::Native::create(dir / "data");
  ASSERT_TRUE(native) << native.error();
  quorvane_test::DispatchHarness h(*native);
  std::mt19937 random(11);
  for (int i = 0; i < 320; ++i) {
    const std::string id = "s" + std::to_string(random() % 240);
    ASSERT_TRUE(state::session_save(**native, {{"id", id}, {"n", i}}, 500 + static_cast<std::int64_t>(random() % 30)));
  }
  auto listed = h.call("sessions_list");
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> ids;
  for (const auto& s : *listed) ids.push_back(s["id"].get<std::string>());
  EXPECT_EQ(ids, unindexed_order(database(dir)));
}

TEST(StorageUpgrade, AFailedConversionLeavesTheOldFileServing) {
  TempDir dir;
  fs::create_directory(dir / "data");
  {
    Raw raw(database(dir));
    write_old_database(raw, 40, 30, 2'000);
  }
  const auto before = contents(database(dir));
  // Another connection in the middle of a read: the log cannot be left, so
  // the file cannot be rebuilt now.
  auto other = std::make_unique<Raw>(database(dir));
  other->exec("BEGIN; SELECT count(*) FROM sessions;");
  {
    auto db = state::Connection::open(database(dir));
    ASSERT_TRUE(db);
    sqlite3_busy_timeout(db->handle(), 10);
    ASSERT_TRUE(state::configure_connection(*db));
    ASSERT_TRUE(db->exec(state::sql::schema));
    auto upgraded = state::upgrade_storage(*db);
    ASSERT_FALSE(upgraded);
    EXPECT_EQ(state::query_text(*db, "PRAGMA journal_mode").value(), "wal");
    EXPECT_EQ(integer(*db, "PRAGMA page_size"), 4096);
  }
  // The start goes on with the old file as it is.
  {
    auto native = state::Native::create(dir / "data");
    ASSERT_TRUE(native) << native.error();
    auto listed = quorvane_test::DispatchHarness(*native).call("sessions_list");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(std::to_string(listed->size()), Raw(database(dir)).text("SELECT count(*) FROM sessions"));
    EXPECT_EQ(Raw(database(dir)).text("PRAGMA page_size"), "4096");
  }
  other.reset();
  // Once the other reader is gone, the next start converts it.
  ASSERT_TRUE(state::Native::create(dir / "data"));
  EXPECT_EQ(Raw(database(dir)).text("PRAGMA page_size"), "65536");
  EXPECT_EQ(contents(database(dir)), before);
}

// A start killed at any moment of the conversion leaves a database that
// opens and holds every row; the next start completes the conversion.
TEST(StorageUpgrade, AConversionKilledAtAnyMomentLosesNothing) {
  TempDir dir;
  // As an earlier program killed while running leaves it: the later saves
  // still in the log, which the conversion must take along.
  const fs::path pristine = dir / "pristine.sqlite3";
  Raw writer(pristine);
  write_old_database(writer, 60, 50, 200'000);
  writer.exec("PRAGMA wal_autocheckpoint=0");
  for (int i = 0; i < 20; ++i) {
    const std::string id = "late" + std::to_string(i);
    writer.insert_session(id, 2000 + i, json{{"id", id}, {"pad", std::string(100'000, 'l')}}.dump());
  }
  ASSERT_GT(fs::file_size(dir / "pristine.sqlite3-wal"), 2'000'000u);
  const auto before = contents(pristine);

  const auto start_in_child = [](const fs::path& path) {
    const pid_t pid = fork();
    if (pid == 0) {
      auto db = state::open_database(path);
      _exit(db ? 0 : 1);
    }
    return pid;
  };
  const auto fresh_copy = [&](int n) {
    const fs::path folder = dir / ("run" + std::to_string(n));
    fs::create_directory(folder);
    fs::copy_file(pristine, folder / "quorvane.sqlite3");
    fs::copy_file(dir / "pristine.sqlite3-wal", folder / "quorvane.sqlite3-wal");
    return folder / "quorvane.sqlite3";
  };

  // How long one whole conversion takes here, to spread the kills over it.
  const auto timed = fresh_copy(0);
  const auto started = std::chrono::steady_clock::now();
  const pid_t whole = start_in_child(timed);
  int status = 0;
  ASSERT_EQ(waitpid(whole, &status, 0), whole);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_EQ(Raw(timed).text("PRAGMA page_size"), "65536");

  std::mt19937 random(2024);
  // Most runs are killed well inside; one that finishes first is checked too.
  std::uniform_int_distribution<long> moment(0, span.count() * 4 / 5);
  int killed_midway = 0;
  for (int n = 1; n <= 12; ++n) {
    const auto path = fresh_copy(n);
    const pid_t child = start_in_child(path);
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status)) ++killed_midway;

    // What the kill left opens and holds every row ...
    {
      Raw raw(path);
      EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok") << "run " << n;
    }
    EXPECT_EQ(contents(path), before) << "run " << n;
    // ... and the next start converts it.
    auto native = state::Native::create(path.parent_path());
    ASSERT_TRUE(native) << native.error();
    EXPECT_EQ(Raw(path).text("PRAGMA page_size"), "65536") << "run " << n;
    EXPECT_EQ(Raw(path).text("PRAGMA journal_mode"), "wal") << "run " << n;
    EXPECT_EQ(contents(path), before) << "run " << n;
  }
  EXPECT_GE(killed_midway, 3);
}
