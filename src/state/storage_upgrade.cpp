#include "state/storage_upgrade.hpp"

#include "base/try.hpp"
#include "state/sql.hpp"

namespace quorvane_lib::state {

namespace {

std::expected<std::int64_t, std::string> integer(Connection& db, std::string_view sql) {
  QV_TRY(stmt, db.prepare(sql));
  QV_TRY(row, stmt->step());
  if (!*row) return std::unexpected(std::string("no result: ") + std::string(sql));
  return stmt->column_int64(0);
}

// Runs a journal-mode pragma and checks that the mode took: SQLite answers
// the mode it is in rather than failing when it cannot switch.
std::expected<void, std::string> journal_mode(Connection& db, std::string_view sql, std::string_view wanted) {
  QV_TRY(mode, query_text(db, sql));
  if (*mode != wanted) return std::unexpected("journal mode stayed " + mode->value_or("unknown"));
  return {};
}

std::expected<void, std::string> rebuild_with_large_pages(Connection& db) {
  QV_TRY_VOID(journal_mode(db, sql::leave_wal, "delete"));
  auto rebuilt = db.exec(sql::set_page_size);
  if (rebuilt) rebuilt = db.exec(sql::vacuum);
  // Back to the log whether or not the rebuild went through; a file left in
  // the rollback journal is still sound, and the next start's schema script
  // takes the log up again.
  auto back = journal_mode(db, sql::enter_wal, "wal");
  if (!rebuilt) return rebuilt;
  return back;
}

}  // namespace

std::expected<void, std::string> configure_connection(Connection& db) { return db.exec(sql::connection_settings); }

std::expected<void, std::string> upgrade_storage(Connection& db) {
  QV_TRY(page_size, integer(db, sql::read_page_size));
  if (*page_size != storage_page_size) {
    QV_TRY_VOID(rebuild_with_large_pages(db));
  }
  QV_TRY_VOID(db.exec(sql::index_sessions_updated));
  return db.exec(sql::storage_version);
}

}  // namespace quorvane_lib::state
