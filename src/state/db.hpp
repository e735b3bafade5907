#pragma once
// A thin layer over the one SQLite connection: prepared statements with
// numbered parameters, stepping rows, and SQLite's own error texts.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane_lib::state {

class Statement;

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens (creating when missing) with the program's flags, extended result
  // codes and a 5,000 ms busy time-out. A failure names the path.
  static std::expected<Connection, std::string> open(const std::filesystem::path& path);

  // Runs a script of one or more statements; rows are ignored.
  std::expected<void, std::string> exec(std::string_view script);

  std::expected<Statement, std::string> prepare(std::string_view sql);

  // The text of the connection's last failure, in the forms the program
  // shows: SQLite's message, or "Error code <n>: <description>".
  std::string error_text(int code) const;

  sqlite3* handle() const noexcept { return db_; }
  explicit operator bool() const noexcept { return db_ != nullptr; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1, as in the statement text (?1, ?2, …).
  std::expected<void, std::string> bind(int index, std::string_view text);
  std::expected<void, std::string> bind(int index, std::int64_t value);
  std::expected<void, std::string> bind(int index, double value);
  std::expected<void, std::string> bind_null(int index);

  // true: a row is ready; false: the statement is done.
  std::expected<bool, std::string> step();

  // Runs to completion (for statements without rows).
  std::expected<void, std::string> run();

  int column_type(int column) const;                         // SQLITE_INTEGER, SQLITE_TEXT, …
  std::optional<std::string> column_text(int column) const;  // none unless the value is TEXT
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;

  sqlite3_stmt* handle() const noexcept { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, const Connection* owner) : stmt_(stmt), owner_(owner) {}
  std::expected<void, std::string> check(int rc);
  sqlite3_stmt* stmt_ = nullptr;
  const Connection* owner_ = nullptr;
};

// Runs one statement that expects a single text value in its first column
// of its first row; none when there is no row.
std::expected<std::optional<std::string>, std::string> query_text(Connection& db, std::string_view sql);

}  // namespace quorvane_lib::state
