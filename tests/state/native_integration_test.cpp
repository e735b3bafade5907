/*
 * Starts the state in temporary directories and checks what it leaves on disk, or which error it
 * returns when it cannot start. A test may first seed the directory with plain files, links or
 * tables made by raw SQLite calls, then it calls create. Results are read back through a separate
 * read-only connection, so they show what is really in the database and not what the state itself
 * believes. Failures come back from create as error values, with the text compared in the tests.
 */
#include "state/native.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "state/sql.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using quorvane_lib::state::Connection;
using quorvane_lib::state::Native;
using quorvane_test::TempDir;

namespace {

// Reads the database the way an outside tool would.
struct Probe {
  explicit Probe(const fs::path& path) {
    // Read-only mode without the create flag makes a missing file an error instead of producing a
    // new empty database.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      throw std::runtime_error("open");
  }
  ~Probe() { sqlite3_close(db); }
  // Returns the first column of the first row. Bad SQL, no rows and NULL all give an empty string,
  // which then fails against the non-empty text the tests expect.
  std::string text(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    std::string out;
    if (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(stmt, 0);
      // SQLite owns this text and frees it with the statement, so it is copied before the finalize
      // below.
      out = t ? reinterpret_cast<const char*>(t) : "";
    }
    // Finalizing a null statement does nothing, so a failed prepare needs no branch. A statement
    // left open would make sqlite3_close refuse to close the connection.
    sqlite3_finalize(stmt);
    return out;
  }
  sqlite3* db = nullptr;
};

void write_raw(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
  // Closing here leaves no second connection on the file when create opens it.
  sqlite3_close(h);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits, so a directory compares equal to plain 0700.
  return st.st_mode & 0777;
}

}  // namespace

TEST(StateDatabase, AFreshDatabaseHasTheSchemaAndTheMigration) {
  TempDir dir;
  auto native = Native::create(dir / "data");
  ASSERT_TRUE(native) << native.error();
  Probe probe(dir / "data" / "quorvane.sqlite3");
  EXPECT_EQ(
      probe.text(
          "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type='table' ORDER BY name)"),
      "checkpoints,kv,sessions,usage");
  // WAL mode is stored in the database file, so a separate connection sees it too.
  EXPECT_EQ(probe.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(probe.text("PRAGMA user_version"), "2");
  EXPECT_EQ(
      probe.text(
          "SELECT count(*) FROM pragma_table_info('checkpoints') WHERE name='truncated' AND \"notnull\"=1 AND dflt_value='0'"),
      "1");
  EXPECT_FALSE((*native)->workspace());
  EXPECT_EQ((*native)->workspace().error(), "Open a workspace first.");
}

TEST(StateDatabase, PrivateFilesForANewDataDirectory) {
  TempDir dir;
  // Neither level exists yet, so create has to make the parent as well.
  ASSERT_TRUE(Native::create(dir / "nested" / "data"));
  EXPECT_EQ(mode_of(dir / "nested" / "data"), 0700u);
  EXPECT_EQ(mode_of(dir / "nested" / "data" / "quorvane.sqlite3"), 0600u);
  // An existing folder keeps its mode.
  fs::create_directory(dir / "shared");
  // Set explicitly because the process umask may have narrowed the mode of the new folder.
  fs::permissions(dir / "shared", fs::perms(0755));
  ASSERT_TRUE(Native::create(dir / "shared"));
  EXPECT_EQ(mode_of(dir / "shared"), 0755u);
}

TEST(StateDatabase, AnOldDatabaseGainsTheTruncatedColumn) {
  TempDir dir;
  fs::create_directory(dir / "data");
  const auto db = dir / "data" / "quorvane.sqlite3";
  // The table has the old columns and one row, so the migration must add a column to a table that
  // already holds data.
  write_raw(db, "CREATE TABLE checkpoints (id TEXT PRIMARY KEY,workspace TEXT,label TEXT,time INTEGER,data TEXT);"
                "INSERT INTO checkpoints VALUES('c1','/w','Before file edit',5,'{}');");
  ASSERT_TRUE(Native::create(dir / "data"));
  Probe probe(db);
  // The existing row takes the default of the new column and so reads 0.
  EXPECT_EQ(probe.text("SELECT truncated FROM checkpoints WHERE id='c1'"), "0");
}

TEST(StateDatabase, ASecondStartChangesNothing) {
  TempDir dir;
  // The returned state is a temporary and is gone after this statement, so the second create is a
  // real restart on the same files.
  ASSERT_TRUE(Native::create(dir / "data"));
  const auto db = dir / "data" / "quorvane.sqlite3";
  // Joins the SQL of the whole schema into one string, so a change to any table or index shows up
  // in the comparison.
  const auto schema = Probe(db).text("SELECT group_concat(sql, ';') FROM sqlite_master");
  // A second ALTER would fail with a duplicate column and stop the start.
  auto again = Native::create(dir / "data");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(Probe(db).text("SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
}

TEST(StateDatabase, AnExistingTableWithOtherColumnsIsLeftAlone) {
  TempDir dir;
  fs::create_directory(dir / "data");
  const auto db = dir / "data" / "quorvane.sqlite3";
  // This name belongs to one of the state's own tables, but the columns differ. Start must succeed
  // without replacing or altering it.
  write_raw(db, "CREATE TABLE usage (id INTEGER PRIMARY KEY, note TEXT);");
  ASSERT_TRUE(Native::create(dir / "data"));
  EXPECT_EQ(Probe(db).text("SELECT sql FROM sqlite_master WHERE name='usage'"),
            "CREATE TABLE usage (id INTEGER PRIMARY KEY, note TEXT)");
}

TEST(StateDatabase, StartFailures) {
  TempDir dir;
  // Not a database.
  fs::create_directory(dir / "bad");
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before
  // create reads the file.
  std::ofstream(dir / "bad" / "quorvane.sqlite3")
      << "this is plainly not an SQLite file, just some text padding it out";
  auto bad = Native::create(dir / "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "file is not a database");

  // A file where the data directory should be.
  std::ofstream(dir / "file") << "x";
  auto blocked = Native::create(dir / "file");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "File exists (os error 17)");

  // A directory where the database file should be: opening names the path.
  fs::create_directories(dir / "dirdb" / "quorvane.sqlite3");
  auto unopenable = Native::create(dir / "dirdb");
  ASSERT_FALSE(unopenable);
  // Only the ending is compared, since the words before it are not fixed by this test; the path
  // must follow a colon and a space.
  EXPECT_TRUE(unopenable.error().ends_with(": " + (dir / "dirdb" / "quorvane.sqlite3").string())) << unopenable.error();
}

TEST(StateDatabase, ADatabaseFileThatIsASymbolicLinkIsRefused) {
  TempDir dir;
  // Dangling: SQLite would create the target, 0644, wherever the link points.
  // Pointing at a real database: still refused, the link is not ours to follow.
  fs::create_directory(dir / "elsewhere");
  // Makes the real database that the second case links to.
  ASSERT_TRUE(Native::create(dir / "elsewhere"));
  struct Case {
    const char* name;
    fs::path target;
  };
  const Case cases[] = {
      {"dangling", dir / "elsewhere" / "planted.sqlite3"},
      {"to a database", dir / "elsewhere" / "quorvane.sqlite3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = dir / c.name;
    fs::create_directory(data);
    const auto db = data / "quorvane.sqlite3";
    fs::create_symlink(c.target, db);
    auto opened = Native::create(data);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "refusing to open the database through a symbolic link: " + db.string());
    // The refusal must leave the link in place, neither deleted nor replaced by a new database.
    EXPECT_TRUE(fs::is_symlink(db));
  }
  // Opening through the dangling link would have created this target, so its absence shows that
  // the check comes before SQLite opens anything.
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "planted.sqlite3"));
}

TEST(StateDatabase, TheHttpClientBuilderCanFailTheStart) {
  TempDir dir;
  // Only the client builder is replaced; the other options keep their defaults. Its error text
  // must come out of create unchanged.
  auto native = Native::create(dir / "data", {.make_client = [] {
                                 return std::expected<quorvane_lib::state::HttpClient, std::string>(
                                     std::unexpected(std::string("builder error")));
                               }});
  ASSERT_FALSE(native);
  EXPECT_EQ(native.error(), "builder error");
}
