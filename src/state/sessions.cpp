#include "state/sessions.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "base/json_text.hpp"
#include "base/large_buffer.hpp"
#include "base/try.hpp"
#include "state/native.hpp"
#include "state/sql.hpp"

namespace quorvane_lib::state {

std::expected<void, std::string> session_save(Native& native, const nlohmann::json& session, std::int64_t updated) {
  if (!session.is_object()) return std::unexpected(std::string(session_id_missing_text));
  const auto id = session.find("id");
  if (id == session.end() || !id->is_string()) return std::unexpected(std::string(session_id_missing_text));

  // The untyped value keeps members in byte order at every depth, so the
  // stored text is the record with its keys sorted.
  const std::string text = base::json_text::write(session);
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
    QV_TRY(value, base::json_text::read(row));
    rows.push_back(std::move(*value));
    return {};
  }));
  return out;
}

namespace {

// A listing's text as it is made: the rows one after another, each checked
// as it comes, and, given `part`, handed out in parts as soon as each part
// is full. A part's rows are kept only until it has been handed on, in one
// text used again for the next part, so a long listing never sits whole in
// memory here.
class ListText {
 public:
  explicit ListText(const ListPart* part) : part_(part) { out_.push_back('['); }

  // A stored row. A row that is not one JSON value fails the listing; the
  // rows are checked, not built. The stored text itself goes out, unless it
  // holds what the reader forgives and the page's parser does not (a
  // byte-order mark in front, a NUL byte after the value): such a row goes
  // out as written anew.
  std::expected<void, std::string> add(std::string_view row) {
    if (!row.starts_with("\xEF\xBB\xBF") && row.find('\0') == std::string_view::npos) {
      QV_TRY_VOID(base::json_text::check(row));
      return append(row);
    }
    QV_TRY(value, base::json_text::read(row));
    return append(base::json_text::write(*value));
  }

  // The listing once every row is in (`listed`, how the walk ended): the
  // whole text, or, once parts went out, the empty array, the rows after
  // them gone as one more part, so the page reads every row of a long
  // listing the same way. A part that failed to be handed on fails it the
  // same way again, here, once the walk has let go of the database.
  std::expected<std::string, std::string> end(const std::expected<void, std::string>& listed) {
    if (failure_) std::rethrow_exception(failure_);
    QV_TRY_VOID(listed);
    if (handed_ == 0) {
      out_.push_back(']');
      return std::move(out_);
    }
    if (!rows_.empty() && !hand_on()) std::rethrow_exception(failure_);
    return std::string("[]");
  }

 private:
  std::expected<void, std::string> append(std::string_view row) {
    if (!rows_.empty()) out_.push_back(',');
    rows_.emplace_back(out_.size(), row.size());
    if (!part_) {
      // The whole listing in one text (no one to hand parts to): large
      // room is mapped in as it grows.
      base::append_large(out_, row);
      return {};
    }
    out_.append(row);
    if (out_.size() - rows_.front().first < next_part_) return {};
    QV_TRY_VOID(hand_on());
    next_part_ = next_list_part_bytes(next_part_);
    return {};
  }

  // The rows held as one part. The parts grow from a small first one, which
  // the page reads while the next, larger one is made here, up to
  // `list_part_bytes`.
  std::expected<void, std::string> hand_on() {
    std::vector<std::string_view> rows;
    rows.reserve(rows_.size());
    for (const auto& [at, size] : rows_) rows.push_back(std::string_view(out_).substr(at, size));
    try {
      (*part_)(rows);
    } catch (...) {
      // Thrown on once the walk is over: unwinding through it would take
      // the database's lock with it.
      failure_ = std::current_exception();
      return std::unexpected(std::string("the listing was not sent"));
    }
    ++handed_;
    rows_.clear();
    out_.clear();
    return {};
  }

  const ListPart* part_;
  std::string out_;                                        // the rows not handed on yet (after a "[" until a part went)
  std::vector<std::pair<std::size_t, std::size_t>> rows_;  // where each of them lies in `out_`
  std::size_t handed_ = 0;                                 // parts handed on
  std::size_t next_part_ = first_list_part_bytes;          // the least the next part holds
  std::exception_ptr failure_;
};

}  // namespace

std::expected<std::string, std::string> sessions_list_text(Native& native, const ListPart& part) {
  ListText listing(part ? &part : nullptr);
  const auto listed = each_listed(native, [&](std::string_view row) { return listing.add(row); });
  return listing.end(listed);
}

std::expected<void, std::string> session_delete(Native& native, std::string_view id) {
  QV_TRY(guard, native.db.lock());
  QV_TRY(stmt, (**guard).prepare(sql::delete_session));
  QV_TRY_VOID(stmt->bind(1, id));
  return stmt->run();
}

}  // namespace quorvane_lib::state
