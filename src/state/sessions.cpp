#include "state/sessions.hpp"

#include "base/large_buffer.hpp"
#include "base/try.hpp"
#include "state/json_text.hpp"
#include "state/native.hpp"
#include "state/sql.hpp"

namespace quorvane_lib::state {

std::expected<void, std::string> session_save(Native& native, const nlohmann::json& session, std::int64_t updated) {
  if (!session.is_object()) return std::unexpected(std::string(session_id_missing_text));
  const auto id = session.find("id");
  if (id == session.end() || !id->is_string()) return std::unexpected(std::string(session_id_missing_text));

  // The untyped value keeps members in byte order at every depth, so the
  // stored text is the record with its keys sorted.
  const std::string text = json_text::write(session);
  if (text.size() > session_limit) return std::unexpected(std::string(session_too_large_text));

  QV_TRY(guard, native.db.lock());
  Connection& db = **guard;
  QV_TRY(stmt, db.prepare(sql::save_session));
  QV_TRY_VOID(stmt->bind(1, std::string_view(id->get_ref<const std::string&>())));
  QV_TRY_VOID(stmt->bind(2, updated));
  // The text outlives the statement: bound in place rather than copied, one
  // multi-megabyte copy less on the UI thread.
  const int rc = sqlite3_bind_text64(stmt->handle(), 3, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(db.error_text(rc));
  return stmt->run();
}

namespace {

// Walks the listed rows newest first (the bounds of `sessions_list`), handing
// each row's stored text to `take`, read in place: the rows are large.
template <class Take>
std::expected<void, std::string> each_listed(Native& native, Take&& take) {
  QV_TRY(guard, native.db.lock());
  QV_TRY(stmt, (**guard).prepare(sql::list_sessions));
  std::size_t listed = 0;
  std::size_t listed_bytes = 0;
  while (true) {
    QV_TRY(more, stmt->step());
    if (!*more) break;
    if (stmt->column_type(0) != SQLITE_TEXT) {
      return std::unexpected(std::string("a stored conversation is not text"));
    }
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt->handle(), 0));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt->handle(), 0));
    // Older rows stay stored, unlisted, as those past the 200th do.
    if (listed > 0 && listed_bytes + size > sessions_list_bytes) break;
    listed_bytes += size;
    ++listed;
    QV_TRY_VOID(take(std::string_view(data ? data : "", size)));
  }
  return {};
}

}  // namespace

std::expected<nlohmann::json, std::string> sessions_list(Native& native) {
  nlohmann::json out = nlohmann::json::array();
  auto& rows = out.get_ref<nlohmann::json::array_t&>();
  rows.reserve(200);
  QV_TRY_VOID(each_listed(native, [&](std::string_view row) -> std::expected<void, std::string> {
    QV_TRY(value, json_text::read(row));
    rows.push_back(std::move(*value));
    return {};
  }));
  return out;
}

std::expected<std::string, std::string> sessions_list_text(Native& native) {
  std::string out = "[";
  QV_TRY_VOID(each_listed(native, [&](std::string_view row) -> std::expected<void, std::string> {
    // Checked, not built: a row that is not one JSON value fails the
    // listing. The stored text itself goes out, unless it holds what the reader
    // forgives and the page's parser does not (a byte-order mark in front, a
    // NUL byte after the value): such a row goes out as written anew.
    if (row.starts_with("\xEF\xBB\xBF") || row.find('\0') != std::string_view::npos) {
      QV_TRY(value, json_text::read(row));
      if (out.size() > 1) out += ',';
      base::append_large(out, json_text::write(*value));
      return {};
    }
    QV_TRY_VOID(json_text::check(row));
    if (out.size() > 1) out += ',';
    base::append_large(out, row);
    return {};
  }));
  out += ']';
  return out;
}

std::expected<void, std::string> session_delete(Native& native, std::string_view id) {
  QV_TRY(guard, native.db.lock());
  QV_TRY(stmt, (**guard).prepare(sql::delete_session));
  QV_TRY_VOID(stmt->bind(1, id));
  return stmt->run();
}

}  // namespace quorvane_lib::state
