/*
 * Wraps SQLite connections and prepared statements in move-only owners and turns result codes into
 * error texts. Work runs from open through prepare and bind to step, with columns read while a row
 * is current. Each statement keeps a pointer to the Connection object that prepared it, to fetch
 * error texts, so that object must outlive the statement and stay at its address.
 */
#include "state/db.hpp"
#include "base/try.hpp"

#include <utility>

namespace quorvane_lib::state {

namespace {

// NOMUTEX leaves out SQLite's lock per connection, so two threads must not use one connection at
// the same time. EXRESCODE makes even the open call report extended codes.
constexpr int open_flags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
// Pins the low 16 bits: 0x2 read-write, 0x4 create, 0x40 URI and 0x8000 no mutex add up to 0x8046.
// EXRESCODE lies above the mask.
static_assert((open_flags & 0xFFFF) == 0x8046);

// Must run before the next SQLite call on this connection, which may replace the message. With a
// null connection, code 7 gives "Error code 7: out of memory".
std::string describe(sqlite3* db, int code) {
  const char* message = db ? sqlite3_errmsg(db) : nullptr;
  // sqlite3_errmsg falls back to the generic text of the code; only a
  // missing connection leaves us without any message.
  if (message && *message) return message;
  return "Error code " + std::to_string(code) + ": " + sqlite3_errstr(code);
}

}  // namespace

Connection::~Connection() {
  // With statements still open, close_v2 postpones the real close until the last one is finalized.
  if (db_) sqlite3_close_v2(db_);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this test a self-move would close the handle and then keep it.
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

std::expected<Connection, std::string> Connection::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, open_flags, nullptr);
  if (rc != SQLITE_OK) {
    // The text is built before the close, because the message belongs to the handle. SQLite
    // usually hands back a handle even when opening fails, and it has to be closed too.
    std::string text = describe(db, rc) + ": " + path.string();
    if (db) sqlite3_close_v2(db);
    return std::unexpected(std::move(text));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  return Connection(db);
}

std::string Connection::error_text(int code) const { return describe(db_, code); }

std::expected<void, std::string> Connection::exec(std::string_view script) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  const std::string text(script);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_text(rc));
  return {};
}

std::expected<Statement, std::string> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so no terminator is needed. Only the first statement in the text is
  // compiled; the tail is not reported.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return std::unexpected(error_text(rc));
  }
  return Statement(stmt, this);
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)), owner_(other.owner_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    owner_ = other.owner_;
  }
  return *this;
}

std::expected<void, std::string> Statement::check(int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(owner_->error_text(rc));
}

std::expected<void, std::string> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may go away
  // before the step.
  return check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, std::string> Statement::bind(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(stmt_, index, value));
}

std::expected<void, std::string> Statement::bind(int index, double value) {
  return check(sqlite3_bind_double(stmt_, index, value));
}

std::expected<void, std::string> Statement::bind_null(int index) { return check(sqlite3_bind_null(stmt_, index)); }

std::expected<bool, std::string> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(owner_->error_text(rc));
}

std::expected<void, std::string> Statement::run() {
  // Rows, if there are some, are stepped over unread.
  while (true) {
    QV_TRY(more, step());
    if (!*more) return {};
  }
}

int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }

std::optional<std::string> Statement::column_text(int column) const {
  // Checked first because sqlite3_column_text would convert other types: an integer 42 gives none
  // here, not "42".
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked after the text call, so it is the UTF-8 length; using it keeps embedded NUL bytes.
  const int size = sqlite3_column_bytes(stmt_, column);
  return std::string(data ? data : "", static_cast<std::size_t>(size));
}

// Converts without a type check: NULL reads as 0, and column_type tells the two apart.
std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::expected<std::optional<std::string>, std::string> query_text(Connection& db, std::string_view sql) {
  QV_TRY(stmt, db.prepare(sql));
  QV_TRY(row, stmt->step());
  if (!*row) return std::optional<std::string>();
  // Also none when the value is NULL or not TEXT. The result is a copy, so it survives the
  // statement's end.
  return stmt->column_text(0);
}

}  // namespace quorvane_lib::state
